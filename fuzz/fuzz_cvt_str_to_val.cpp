// Fuzz target: cvtStrToVal, real and complex, on any NUL-terminated text; only its own
// conversion errors may come out. Built as a libFuzzer program or with the replay driver.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "support/global_fn.h"

namespace {

void expectPrefix(const std::runtime_error& e, const char* prefix)
{
    if (std::strncmp(e.what(), prefix, std::strlen(prefix)) != 0) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* str = text.c_str();

    double real = 0.0;
    try {
        if (cvtStrToVal(str, real) != 0) {
            std::abort();
        }
    } catch (const std::runtime_error& e) {
        expectPrefix(e, "ERROR in cvtStrToVal() : Unable to cvt to double \"");
    }

    std::complex<double> value(0.0, 0.0);
    try {
        const int used = cvtStrToVal(str, value);
        if (used <= 0 || static_cast<std::size_t>(used) > std::strlen(str)) {
            std::abort();
        }
    } catch (const std::runtime_error& e) {
        expectPrefix(e, "ERROR in cvtStrToVal() : Unable to cvt to std::complex<double> \"");
        if (value != std::complex<double>(0.0, 0.0)) {
            std::abort();  // a failed conversion leaves the output alone
        }
    }
    return 0;
}
