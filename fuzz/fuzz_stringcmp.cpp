// Fuzz target: stringcmp on two strings (the input split at its first NUL byte); the order
// must be reflexive and antisymmetric. Built as a libFuzzer program or with the replay driver.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/global_fn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    // c_str() ends each part at its first NUL, as any caller's C string would.
    const std::string first = input.substr(0, split);
    const std::string second = split == std::string::npos ? std::string() : input.substr(split + 1);

    const int forward = stringcmp(first.c_str(), second.c_str());
    const int backward = stringcmp(second.c_str(), first.c_str());
    if (forward < -1 || forward > 1 || backward != -forward) {
        std::abort();
    }
    if (stringcmp(first.c_str(), first.c_str()) != 0 || stringcmp(second.c_str(), second.c_str()) != 0) {
        std::abort();
    }
    return 0;
}
