// The worker's samples are big-endian 16-bit; these move them to and from
// native order at memory speed (built with the vectorizer on).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vaultrine::cli {

void tobigendian(const std::int16_t* in, std::uint16_t* out, std::size_t n);
void swapinplace(std::uint16_t* samples, std::size_t n);

// The same to and from the bytes of a file's data, which keep no alignment.
void tobigendianbytes(const std::int16_t* in, std::uint8_t* out, std::size_t n);
void frombigendianbytes(const std::uint8_t* in, std::int16_t* out, std::size_t n);

// The first `frames` mono samples of `samples` spread to as many stereo
// frames, each sample on both channels; room for 2 x `frames` is needed.
void duplicateinplace(std::int16_t* samples, std::size_t frames);
void duplicateinplace(std::uint16_t* samples, std::size_t frames);

// To native order, and the samples at full scale (32767 or -32768) among them.
std::uint64_t frombigendiancounted(const std::uint16_t* in, std::int16_t* out, std::size_t n);

// Native samples at full scale (32767 or -32768).
std::uint64_t fullscale(const std::int16_t* in, std::size_t n);

// Big-endian samples at full scale (32767 or -32768), counted where they lie.
std::uint64_t fullscalebigendian(const std::uint16_t* in, std::size_t n);

// Whether any of the `n` samples lies more than 32767 from the one `stride`
// before it (a jump across half the 16-bit range), native or big-endian.
bool anyjump(const std::int16_t* in, std::size_t n, std::size_t stride);
bool anyjumpbigendian(const std::uint16_t* in, std::size_t n, std::size_t stride);

}  // namespace vaultrine::cli
