#pragma once

#include <string>
#include <vector>

namespace cli {

int Tree(const std::vector<std::string>& args);
int Cat(const std::vector<std::string>& args);

}  // namespace cli
