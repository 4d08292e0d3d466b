#pragma once

#include <string>
#include <vector>

namespace cli {

int Tree(const std::vector<std::string>& args);
int Cat(const std::vector<std::string>& args);
int Ls(const std::vector<std::string>& args);
int Extract(const std::vector<std::string>& args);
int Check(const std::vector<std::string>& args);

}  // namespace cli
