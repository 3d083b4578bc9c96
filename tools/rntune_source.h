// rntune: the subcommands of the tune source language (build, source, import, params).
#pragma once

#include <string>
#include <vector>

namespace rn::rntune {

int RunBuild(const std::vector<std::string>& args);
int RunSource(const std::vector<std::string>& args);
int RunImport(const std::vector<std::string>& args);
int RunParams(const std::vector<std::string>& args);

}  // namespace rn::rntune
