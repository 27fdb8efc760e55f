// Fuzz target: a whole template file through ParameterTemplateClass::readFile and the listing.
// The input is placed in an in-memory file and read by path. Libfuzzer or replay driver.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "template/parameter_template.h"

namespace {

int memFd = -1;
std::string memPath;
FILE* devNull = nullptr;

void setUp()
{
    if (memFd >= 0) {
        return;
    }
    memFd = memfd_create("fuzz.templ", 0);
    devNull = std::fopen("/dev/null", "w");
    if (memFd < 0 || devNull == nullptr) {
        std::perror("fuzz_template_reader: set-up");
        std::abort();
    }
    memPath = "/proc/self/fd/" + std::to_string(memFd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setUp();
    if (ftruncate(memFd, 0) != 0 || pwrite(memFd, data, size, 0) != static_cast<ssize_t>(size)) {
        std::abort();
    }
    ParameterTemplateClass record;
    try {
        record.readFile(memPath.c_str());
    } catch (const std::runtime_error& e) {
        if (std::strncmp(e.what(), "ERROR", 5) != 0) {
            std::abort();
        }
    }
    record.print(devNull);
    return 0;
}
