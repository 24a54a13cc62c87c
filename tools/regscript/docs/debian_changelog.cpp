// The Debian changelog and the release dates, read from CHANGELOG.md so that the project's changes are
// written once.
#include <chrono>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/regscript/command_line.h"
#include "tools/regscript/docs/generators.h"

namespace regscript_docs {
namespace {

// Reads the changelog line by line into releases and renders them either as a whole Debian
// changelog or as the ISO date of a single version. ParseReleases does the reading for both public
// functions, using ParseHeading and ParseDate to recognise where a release begins. Releases keep
// the order of the text, which is also the order of the output. A heading that does not parse
// yields no release, so a caller sees it as a version without an entry.
struct Release {
    std::string version;
    std::chrono::year_month_day date;
    std::vector<std::string> entries;
};

std::optional<std::chrono::year_month_day> ParseDate(std::string_view text) {
    int year = 0;
    // Month and day start at 0, which is no valid date, so a field without leading digits leaves 0
    // and is refused by ok() below.
    unsigned month = 0, day = 0;
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    std::from_chars(text.data(), text.data() + 4, year);
    std::from_chars(text.data() + 5, text.data() + 7, month);
    std::from_chars(text.data() + 8, text.data() + 10, day);
    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
    // Refuses days that the calendar lacks, such as 2026-02-30.
    if (!date.ok()) return std::nullopt;
    return date;
}

// "## 2.3.3816 (2026-12-29)"
std::optional<Release> ParseHeading(std::string_view line) {
    if (line.rfind("## ", 0) != 0) return std::nullopt;
    line.remove_prefix(3);
    const auto open = line.find(" (");
    // The npos test comes first, so back() is not reached when nothing follows "## ".
    if (open == std::string_view::npos || line.back() != ')') return std::nullopt;
    // For "2.3.3816 (2026-12-29)" open is 8 and the size 21, so this takes 10 characters from
    // position 10: the date without its parentheses.
    const auto date = ParseDate(line.substr(open + 2, line.size() - open - 3));
    if (!date) return std::nullopt;
    return Release{std::string(line.substr(0, open)), *date, {}};
}

// Text ahead of the first recognised heading is ignored, as are lines of no known form, such as
// blank lines and "### " subheadings.
std::vector<Release> ParseReleases(std::string_view changelog) {
    std::vector<Release> releases;
    for (std::size_t start = 0; start < changelog.size();) {
        auto end = changelog.find('\n', start);
        if (end == std::string_view::npos) end = changelog.size();
        const std::string_view line = changelog.substr(start, end - start);
        start = end + 1;
        if (auto release = ParseHeading(line)) {
            releases.push_back(std::move(*release));
        } else if (!releases.empty() && line.rfind("- ", 0) == 0) {
            releases.back().entries.emplace_back(line.substr(2));
        } else if (!releases.empty() && !releases.back().entries.empty() && line.rfind("  ", 0) == 0) {
            // A wrapped entry is joined with single spaces into one string, which DebianChangelog
            // later fills to its own width.
            releases.back().entries.back() += " " + std::string(line.substr(line.find_first_not_of(' ')));
        }
    }
    return releases;
}

// RFC 2822 time of the day's midnight: "Tue, 29 Dec 2026 00:00:00 +0000".
std::string MailDate(const std::chrono::year_month_day& date) {
    // Fixed English names, since the format does not follow the locale. kDays starts at Sunday
    // because c_encoding() counts Sunday as 0: 2026-12-29 gives 2, "Tue".
    static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::chrono::weekday weekday{std::chrono::sys_days{date}};
    const unsigned day = static_cast<unsigned>(date.day());
    return std::string(kDays[weekday.c_encoding()]) + ", " + (day < 10 ? "0" : "") + std::to_string(day) + " " +
           std::string(kMonths[static_cast<unsigned>(date.month()) - 1]) + " " +
           std::to_string(static_cast<int>(date.year())) + " 00:00:00 +0000";
}

std::string IsoDate(const std::chrono::year_month_day& date) {
    const auto two = [](unsigned n) { return (n < 10 ? "0" : "") + std::to_string(n); };
    return std::to_string(static_cast<int>(date.year())) + "-" + two(static_cast<unsigned>(date.month())) + "-" +
           two(static_cast<unsigned>(date.day()));
}

}  // namespace

// The version must match the heading's text exactly; the first match wins.
std::optional<std::string> ReleaseDate(std::string_view changelog, std::string_view version) {
    for (const auto& release : ParseReleases(changelog)) {
        if (release.version == version) return IsoDate(release.date);
    }
    return std::nullopt;
}

std::optional<std::string> DebianChangelog(std::string_view changelog, std::string_view package,
                                           std::string_view maintainer) {
    const auto releases = ParseReleases(changelog);
    if (releases.empty()) return std::nullopt;
    std::string out;
    for (const auto& release : releases) {
        out += std::string(package) + " (" + release.version + ") unstable; urgency=medium\n\n";
        for (const auto& entry : release.entries) {
            // Fill is asked for an indent of four, and the bullet that replaces the first four
            // characters is just as wide, so wrapped lines stay aligned with the first.
            out += regscript::Fill(entry, 4, 4, 78).replace(0, 4, "  * ");
        }
        // The Debian format wants one space before the dashes and two between the maintainer and
        // the date.
        out += "\n -- " + std::string(maintainer) + "  " + MailDate(release.date) + "\n\n";
    }
    // Drops the blank line after the last release; out cannot be empty here, because releases is
    // not.
    out.pop_back();
    return out;
}

}  // namespace regscript_docs
