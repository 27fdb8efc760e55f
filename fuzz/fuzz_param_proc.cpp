// Fuzz target: every getParamVal and checkStr member of ParamProcClass on one line. The input's
// first line is the name found on the line, the rest its value text. Libfuzzer or replay driver.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "template/param_proc.h"

namespace {

// Runs one member and tells whether it succeeded. The parser may only throw its own two-line
// messages, and the complex members the conversion's error as it stands.
template <typename Call>
bool guarded(Call call)
{
    try {
        call();
        return true;
    } catch (const std::runtime_error& e) {
        static const char prefix[] = "ERROR: Invalid Fuzz File file \"";
        static const char conversion[] = "ERROR in cvtStrToVal() : Unable to cvt to std::complex<double> \"";
        const bool own =
            std::strncmp(e.what(), prefix, sizeof prefix - 1) == 0 && std::strchr(e.what(), '\n') != nullptr;
        if (!own && std::strncmp(e.what(), conversion, sizeof conversion - 1) != 0) {
            std::abort();
        }
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t eol = input.find('\n');
    const std::string name = input.substr(0, eol);
    const std::string value = eol == std::string::npos ? std::string() : input.substr(eol + 1);

    // An indexed name "BASE_N" gives the base and the index that the indexed members rebuild.
    std::string base = name;
    int index = 0;
    const std::size_t underscore = name.rfind('_');
    if (underscore != std::string::npos && underscore + 1 < name.size() && underscore + 7 > name.size() &&
        name.find_first_not_of("0123456789", underscore + 1) == std::string::npos) {
        base = name.substr(0, underscore);
        index = std::atoi(name.c_str() + underscore + 1);
    }

    ParamProcClass parser("fuzz.templ", "Fuzz File");
    bool b = false;
    int i = 0;
    double d = 0.0;
    std::string s = "unchanged";
    std::complex<double> c(0.0, 0.0);
    guarded([&] { parser.getParamVal(b, name, 7, name, value); });
    guarded([&] { parser.getParamVal(i, name, 7, name, value); });
    guarded([&] { parser.getParamVal(d, name, 7, name, value); });
    guarded([&] { parser.getParamVal(d, index, base, 7, name, value); });
    if (guarded([&] { parser.getParamVal(s, name, 7, name, value); }) && s.size() > value.size()) {
        std::abort();
    }
    guarded([&] { parser.getParamVal(c, name, 7, name, value); });
    guarded([&] { parser.getParamVal(c, index, base, 7, name, value); });
    guarded([&] { parser.checkStr(name, 7, name); });
    guarded([&] { parser.checkStr(base, index, 7, name); });
    // A mismatching expected name must throw whatever the value.
    if (guarded([&] { parser.getParamVal(i, name + "X", 7, name, value); })) {
        std::abort();
    }

    // The char* member takes over its target: it frees the previous string, and on an error
    // must not leave the target pointing at the freed one.
    char* text = strdup("previous");
    char* const previous = text;
    guarded([&] { parser.getParamVal(text, name, 7, name, value); });
    if (text != nullptr) {
        // A new string holds text from between the quotes; a dangling one fails at the free.
        if (text != previous && std::strlen(text) > value.size()) {
            std::abort();
        }
        std::free(text);
    }
    return 0;
}
