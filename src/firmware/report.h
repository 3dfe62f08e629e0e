// The adapter's version report.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/port.h"

namespace velkor {

struct ReportMatch {
    std::string version;
    std::optional<std::string> board;
    std::string clock;  // decimal digits
};

std::optional<std::string> report_product(const std::optional<std::string>& board);
std::optional<ReportMatch> read_report(const std::string& text);

// (version, clock MHz), both empty for firmware without the D command.
std::pair<std::optional<std::string>, std::optional<long long>> adapter_info(Port& ser);

}  // namespace velkor
