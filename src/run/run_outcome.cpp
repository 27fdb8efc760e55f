// The outcome record of a run: one short text written in a single write to the channel that
// a batch runner hands its child, read back by the runner after the child has ended.
#include "run/run_outcome.h"

#include "support/descriptors.h"
#include "support/run_exit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

namespace {

int channel = -1;
bool reported = false;
std::string firstNote;
double longestWait = 0.0;

// A record of at most this many bytes goes into an empty pipe in one piece without blocking.
constexpr size_t kMaxRecord = 4000;

void writeRecord(bool succeeded, const std::string& line)
{
    std::ostringstream text;
    text << (succeeded ? "OK" : "FAILED") << "\n" << std::llround(longestWait * 1e6) << "\n";
    std::string record = text.str() + line;
    if (record.size() > kMaxRecord) {
        record.resize(kMaxRecord);
    }
    (void)writeAllTo(channel, record);  // result deliberately not checked: a runner gone has nobody to tell
}

}  // namespace

void setRunOutcomeChannel(int fd)
{
    setRunExitReport([](const std::string& reason) { reportRunOutcome(true, reason); });
    channel = fd;
    reported = false;
    firstNote.clear();
    longestWait = 0.0;
}

void noteRunFailure(const std::string& message)
{
    if (firstNote.empty()) {
        firstNote = firstLineOf(message);
    }
}

void noteLockWait(double seconds)
{
    longestWait = std::max(longestWait, seconds);
}

void reportRunOutcome(bool failed, const std::string& error)
{
    if (reported || channel < 0) {
        return;
    }
    reported = true;
    if (failed) {
        // An error without text is still an error.
        const std::string line = firstLineOf(error);
        writeRecord(false, line.empty() ? "(an error without a message)" : line);
    } else if (!firstNote.empty()) {
        writeRecord(false, firstNote);
    } else {
        writeRecord(true, "");
    }
}

bool parseRunOutcome(const std::string& text, RunOutcomeRecord& record)
{
    const size_t first = text.find('\n');
    const size_t second = first == std::string::npos ? std::string::npos : text.find('\n', first + 1);
    if (second == std::string::npos) {
        return false;
    }
    const std::string verdict = text.substr(0, first);
    if (verdict != "OK" && verdict != "FAILED") {
        return false;
    }
    char* end = nullptr;
    const std::string wait = text.substr(first + 1, second - first - 1);
    const long long micros = std::strtoll(wait.c_str(), &end, 10);
    if (wait.empty() || *end != '\0') {
        return false;
    }
    record.succeeded = verdict == "OK";
    record.firstLine = text.substr(second + 1);
    record.longestLockWait = static_cast<double>(micros) * 1e-6;
    return true;
}

std::string firstLineOf(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}
