// Fuzz target: splitCSV on any record; only its two documented errors may come out of it.
// Built as a libFuzzer program or with the corpus replay driver.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/global_fn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string record(reinterpret_cast<const char*>(data), size);
    try {
        const std::vector<std::string> fields = splitCSV(record);
        // Every field is made of the record's characters, a quote pair counting as one.
        std::size_t total = 0;
        for (const auto& field : fields) {
            total += field.size();
        }
        if (total > record.size()) {
            std::abort();
        }
    } catch (const std::runtime_error& e) {
        const std::string prefix = "ERROR: Unable to splitCSV() for command \"";
        if (std::string(e.what()).compare(0, prefix.size(), prefix) != 0) {
            std::abort();
        }
    }
    return 0;
}
