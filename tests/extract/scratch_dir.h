// A fresh folder under $TMPDIR (or /tmp) for one test, open as a directory, removed with
// everything in it (read-only files and folders too) when the test ends.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace varnex_test {

struct ScratchDir {
    std::string path;
    int fd = -1;

    ScratchDir() {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/varnex-extract-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed in " << tmpl;
            return;
        }
        path = tmpl;
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
    }
    ~ScratchDir() {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) Shell("chmod -R u+w '" + path + "'; rm -rf '" + path + "'");
    }
    ScratchDir(const ScratchDir&) = delete;
    // Empties the folder, keeping it (and its descriptor).
    void Clear() const { Shell("rm -rf '" + path + "'/*"); }
    // Runs a shell command that must succeed (what is left behind would be seen by the next test).
    static void Shell(const std::string& command) { EXPECT_EQ(std::system(command.c_str()), 0) << command; }
    ScratchDir& operator=(const ScratchDir&) = delete;

    // The names in the folder (or in `sub` below it), hidden ones included.
    std::set<std::string> Names(const std::string& sub = "") const {
        std::set<std::string> names;
        DIR* d = ::opendir((path + "/" + sub).c_str());
        if (!d) return names;
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
        ::closedir(d);
        return names;
    }
    std::string Read(const std::string& name) const {
        std::ifstream f(path + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    void Write(const std::string& name, const std::string& text) const { std::ofstream(path + "/" + name) << text; }
};

}  // namespace varnex_test
