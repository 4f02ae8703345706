#pragma once
// A real browser for the tests and benchmarks of the report and live pages: headless
// chromium, bounded by timeout(1), with a profile folder of the caller's.
#include "ProcessRunner.h"

#include <map>
#include <string>

namespace e2e {

// chromium's program (as chromium or chromium-browser on PATH); empty when it, or the
// timeout program that bounds it, is not installed.
std::string FindChromium();

// One headless load of `url`: the DOM once the page's script ran (5 s of virtual time),
// the browser ended after `limitSeconds`. A browser that lingers keeps its profile
// locked: give each load that may overlap another a `profile` of its own.
TProcessResult DumpDom(const std::string& chromium, const std::string& profile,
                       const std::string& url, int limitSeconds);

// The facts the page's script wrote into its facts element (data-NAME="VALUE").
std::map<std::string, std::string> PageFacts(const std::string& dom);

} // namespace e2e
