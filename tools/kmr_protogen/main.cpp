// kmr_protogen --descriptor-set FILE --header-path base/message.hpp --out-dir DIR
//              [--descriptor] [--samples] [--parts N]
// Writes DIR/<header-path>, DIR/<stem>_<i>.cpp for i < N, and with --samples
// DIR/<stem>_samples.hpp/.cpp. See model.hpp for the generated API.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tools/kmr_protogen/model.hpp"

namespace {

// Leaves an unchanged file alone so dependants are not rebuilt.
bool write_file(const std::filesystem::path& p, const std::string& text) {
  std::ifstream in(p, std::ios::binary);
  if (in) {
    std::ostringstream old;
    old << in.rdbuf();
    if (old.str() == text) return true;
  }
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

int usage() {
  std::cerr << "usage: kmr_protogen --descriptor-set FILE --header-path PATH.hpp --out-dir DIR "
               "[--descriptor] [--samples] [--parts N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kmr_protogen::Options o;
  std::string set_path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--descriptor-set") {
      set_path = next();
    } else if (a == "--header-path") {
      o.header_path = next();
    } else if (a == "--out-dir") {
      o.out_dir = next();
    } else if (a == "--descriptor") {
      o.descriptor = true;
    } else if (a == "--samples") {
      o.samples = true;
    } else if (a == "--parts") {
      o.parts = std::atoi(next().c_str());
    } else {
      return usage();
    }
  }
  if (set_path.empty() || o.header_path.empty() || o.out_dir.empty() || o.parts < 1 ||
      o.header_path.size() < 5 || o.header_path.substr(o.header_path.size() - 4) != ".hpp") {
    return usage();
  }

  std::ifstream in(set_path, std::ios::binary);
  google::protobuf::FileDescriptorSet set;
  if (!in || !set.ParseFromIstream(&in) || set.file_size() != 1) {
    std::cerr << "kmr_protogen: " << set_path << ": expected a descriptor set with exactly one file\n";
    return 1;
  }
  google::protobuf::DescriptorPool pool;
  const google::protobuf::FileDescriptor* file = pool.BuildFile(set.file(0));
  if (!file) {
    std::cerr << "kmr_protogen: " << set_path << ": invalid file descriptor\n";
    return 1;
  }
  kmr_protogen::SchemaModel model;
  std::string error;
  if (!kmr_protogen::build_model(file, model, error)) {
    std::cerr << "kmr_protogen: " << file->name() << ": " << error << "\n";
    return 1;
  }

  namespace fs = std::filesystem;
  fs::path dir(o.out_dir);
  std::string stem = o.header_path.substr(0, o.header_path.size() - 4);
  bool ok = write_file(dir / o.header_path, kmr_protogen::emit_header(model, o));
  std::vector<std::string> sources = kmr_protogen::emit_sources(model, o);
  for (size_t i = 0; i < sources.size(); ++i) {
    ok = ok && write_file(dir / (stem + "_" + std::to_string(i) + ".cpp"), sources[i]);
  }
  if (o.samples) {
    ok = ok && write_file(dir / (stem + "_samples.hpp"), kmr_protogen::emit_samples_header(model, o));
    ok = ok && write_file(dir / (stem + "_samples.cpp"), kmr_protogen::emit_samples_source(model, o));
  }
  if (!ok) {
    std::cerr << "kmr_protogen: cannot write into " << o.out_dir << "\n";
    return 1;
  }
  return 0;
}
