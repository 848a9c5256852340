// One render and one refusal through the C++ interface.
#include <cstdio>
#include <vaultrine/vaultrine.hpp>
#include <vector>

int main() {
    // Interleaved stereo: samples 0 and 1 are the first frame, and the rest stays silent.
    std::vector<std::int16_t> click(2 * 8000);
    click[0] = click[1] = 16000;
    vaultrine::network n;
    n.preset("pingpong").set("feedback", 20);
    const vaultrine::result r = vaultrine::render(n, click.data(), 8000, 2, 16000);
    std::printf("%lld frames of %d channels\n", static_cast<long long>(r.frames), r.channels);
    try {
        // Alone in the try, so an error from the calls above ends the program instead of being
        // printed as the expected refusal.
        n.set("feedback", 50.5);
    } catch (const vaultrine::error& e) {
        std::printf("%d: %s\n", e.code(), e.what());
    }
    return 0;
}
