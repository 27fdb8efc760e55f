// Fuzz target: splitOptions on any command text; only the unmatched-quote error may come out.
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
    const std::string command(reinterpret_cast<const char*>(data), size);
    try {
        const std::vector<std::string> words = splitOptions(command);
        std::size_t total = 0;
        for (const auto& word : words) {
            total += word.size();
        }
        if (total > command.size() || words.size() > command.size()) {
            std::abort();
        }
    } catch (const std::runtime_error& e) {
        const std::string prefix = "ERROR: Unable to splitOptions() for command \"";
        if (std::string(e.what()).compare(0, prefix.size(), prefix) != 0) {
            std::abort();
        }
    }
    return 0;
}
