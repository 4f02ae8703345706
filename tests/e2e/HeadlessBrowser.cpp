#include "HeadlessBrowser.h"

#include "platform/Process.h"

#include <cstdlib>
#include <filesystem>
#include <regex>

namespace e2e {

namespace {

std::string Find(const char* name) {
    const char* path = std::getenv("PATH");
    return platform::FindProgram(name, path ? path : "");
}

} // namespace

std::string FindChromium() {
    if (Find("timeout").empty()) {
        return {};
    }
    for (const char* name : {"chromium", "chromium-browser"}) {
        std::string found = Find(name);
        if (!found.empty()) {
            return found;
        }
    }
    return {};
}

TProcessResult DumpDom(const std::string& chromium, const std::string& profile,
                       const std::string& url, int limitSeconds) {
    std::filesystem::create_directories(profile);
    return RunProgram(Find("timeout"),
                      {"-k", "5", std::to_string(limitSeconds), chromium, "--headless",
                       "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                       "--disable-background-networking", "--disable-component-update",
                       "--disable-sync", "--disable-extensions", "--user-data-dir=" + profile,
                       "--window-size=1280,900", "--virtual-time-budget=5000", "--dump-dom", url});
}

std::map<std::string, std::string> PageFacts(const std::string& dom) {
    std::map<std::string, std::string> facts;
    const std::size_t at = dom.find("<div id=\"facts\"");
    if (at == std::string::npos) {
        return facts;
    }
    const std::string tag = dom.substr(at, dom.find('>', at) - at);
    static const std::regex attribute("data-([a-z-]+)=\"([^\"]*)\"");
    for (std::sregex_iterator it(tag.begin(), tag.end(), attribute), end; it != end; ++it) {
        facts[(*it)[1]] = (*it)[2];
    }
    return facts;
}

} // namespace e2e
