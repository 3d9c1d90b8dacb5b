#include "core/error.hpp"

#include <cstdio>

namespace zinth {

std::string Error::report() const {
    std::string out = chain_.front();
    if (chain_.size() == 1) return out;
    out += "\n\nCaused by:";
    if (chain_.size() == 2) {
        out += "\n    " + chain_[1];
        return out;
    }
    for (std::size_t i = 1; i < chain_.size(); ++i) {
        char number[32];
        std::snprintf(number, sizeof number, "\n%5zu: ", i - 1);
        out += number + chain_[i];
    }
    return out;
}

void report_startup_failure(const Error& error) {
    std::string text = "Error: " + error.report() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace zinth
