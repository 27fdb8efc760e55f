// An error whose message is the run's bare line on standard output and which carries a line
// for standard error that names the file and the reason (printed by the driver, which
// catches it as any other error).
#ifndef BLDPREP_EXPLAINED_ERROR_H
#define BLDPREP_EXPLAINED_ERROR_H

#include <stdexcept>
#include <string>
#include <utility>

class ExplainedError : public std::runtime_error {
public:
    ExplainedError(const std::string& message, std::string explanation)
        : std::runtime_error(message), text(std::move(explanation))
    {
    }
    // The line for standard error, without the program's name and the newline.
    const std::string& explanation() const { return text; }

private:
    std::string text;
};

#endif
