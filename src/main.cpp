// vaultrine-worker: runs the job the controller left in T:Vaultrine.temp.
// Arguments are ignored.
#include "control/entry.h"
#include "host/posix_host.h"

int main() {
    vaultrine::host::posixhost os;
    return vaultrine::runworker(os);
}
