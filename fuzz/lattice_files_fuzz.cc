// Fuzz target: the lattice files as a database reads them back.
//
// One database in primary lattice mode, with a few placed nodes, lives in a
// temporary directory for the whole run. The first byte picks which of
// velora.lattice.bin, velora.nodeidx and velora.lattice the rest replaces;
// validate then reads the files. Its report is "OK\n" with an ok status, or
// FAIL lines with the corruption status. The good file is put back after.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "storage/db.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  fs::path dir;
  velora::VeloraDB db;
  fs::path files[3];
  std::string good[3];
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

Fixture* fixture = nullptr;

void remove_fixture() {
  if (fixture == nullptr) return;
  (void)fixture->db.close();
  std::error_code ec;
  fs::remove_all(fixture->dir, ec);
}

Fixture* make_fixture() {
  auto* made = new Fixture;
  std::error_code ec;
  fs::path base = "/dev/shm";
  if (!fs::is_directory(base, ec) || ::access(base.c_str(), W_OK) != 0) base = fs::temp_directory_path();
  std::string pattern = (base / "lattice_files_fuzz.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  made->dir = pattern;
  velora::DBOptions options;
  options.dimension = 2;
  options.sync_wal = false;
  options.physical_lattice_storage = true;
  options.physical_lattice_primary = true;
  options.physical_lattice_radius = 3;
  if (!made->db.open(made->dir / "db", options).ok()) std::abort();
  const velora::LatticeCoord cells[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {-1, 1, 1}};
  for (const velora::LatticeCoord& cell : cells) {
    velora::NodeInput input;
    input.content = "node";
    input.vector = {0.5f, 0.25f};
    input.lattice = cell;
    uint32_t id = 0;
    if (!made->db.put_node(input, &id).ok()) std::abort();
  }
  // A full write, so that the text file exists too.
  if (!made->db.compact().ok()) std::abort();
  const char* names[] = {"velora.lattice.bin", "velora.nodeidx", "velora.lattice"};
  for (int i = 0; i < 3; ++i) {
    made->files[i] = made->dir / "db" / names[i];
    made->good[i] = read_file(made->files[i]);
  }
  std::string report;
  if (!made->db.validate(&report).ok() || report != "OK\n") std::abort();
  fixture = made;
  std::atexit(remove_fixture);
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static Fixture* f = make_fixture();
  const int which = data[0] % 3;
  write_file(f->files[which], std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  std::string report;
  const velora::Status status = f->db.validate(&report);
  if (status.ok() != (report == "OK\n")) std::abort();
  if (!status.ok() && report.rfind("FAIL ", 0) != 0) std::abort();
  write_file(f->files[which], f->good[which]);
  return 0;
}
