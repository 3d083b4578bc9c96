// Build tool: turns a binary file into a C++ source with its bytes; leaves unchanged output untouched.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: embed_image INPUT OUTPUT.cpp SYMBOL\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "embed_image: cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ostringstream out;
  out << "// Generated from " << argv[1] << "; do not edit.\n#include <cstddef>\n#include <cstdint>\n\n";
  out << "extern const uint8_t " << argv[3] << "[];\nextern const size_t " << argv[3] << "_size;\n";
  out << "alignas(16) const uint8_t " << argv[3] << "[] = {";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out << "\n";
    out << unsigned(bytes[i]) << ",";
  }
  out << "\n};\nconst size_t " << argv[3] << "_size = " << bytes.size() << ";\n";
  const std::string text = out.str();
  std::ifstream old(argv[2], std::ios::binary);
  std::string previous((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
  if (previous == text) return 0;
  std::ofstream(argv[2], std::ios::binary) << text;
  return 0;
}
