#pragma once
// A real comma-decimal locale for the current process, made the way a user's system has
// one: localedef compiles de_DE.UTF-8 into a private folder, LOCPATH points there, and
// setlocale(LC_ALL, "") picks it up from LC_ALL, as hosts call it. Header-only so that the
// host tests (which load the built library) and the core tests share it.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "child_program.h"

namespace commalocale {

class CommaLocale {
  public:
    // Empty reason() when the locale is active.
    CommaLocale() {
        char tmpl[] = "/tmp/loom_locale_XXXXXX";
        if (!::mkdtemp(tmpl)) {
            reason_ = "no private folder for the locale";
            return;
        }
        dir_ = tmpl;
        const std::string out = dir_ + "/de_DE.UTF-8";
        // localedef warns (and exits 1) about things a test does not care about; the
        // result is judged by whether the locale then loads.
        run({"localedef", "-i", "de_DE", "-f", "UTF-8", out});
        ::setenv("LOCPATH", dir_.c_str(), 1);
        ::setenv("LC_ALL", "de_DE.UTF-8", 1);
        if (!std::setlocale(LC_ALL, "")) {
            reason_ = "localedef could not make de_DE.UTF-8 (is the locales source installed?)";
            return;
        }
        char probe[16];
        std::snprintf(probe, sizeof probe, "%.1f", 0.5);
        if (std::string(probe) != "0,5") reason_ = "the locale does not print a decimal comma";
    }
    ~CommaLocale() {
        std::setlocale(LC_ALL, "C");
        ::unsetenv("LC_ALL");
        ::unsetenv("LOCPATH");
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    const std::string& reason() const { return reason_; }

  private:
    static int run(std::initializer_list<std::string> args) {
        return testsupport::exitCodeOf(testsupport::waitStatus(testsupport::spawnProgram(args)));
    }

    std::string dir_;
    std::string reason_;
};

} // namespace commalocale
