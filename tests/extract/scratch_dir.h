// A fresh folder under /tmp for one test, open as a directory, removed with everything in it
// (read-only files and folders too) when the test ends.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace varnex_test {

struct ScratchDir {
    std::string path;
    int fd = -1;

    ScratchDir() {
        char tmpl[] = "/tmp/varnex-extract-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
            return;
        }
        path = tmpl;
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
    }
    ~ScratchDir() {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) std::system(("chmod -R u+w '" + path + "'; rm -rf '" + path + "'").c_str());
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
};

}  // namespace varnex_test
