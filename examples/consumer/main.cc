// Opens a database in the directory given, stores one node, reads it back
// and prints its content; exits 1 on any failure.
#include <iostream>

#include "storage/db.h"
#include "storage/version.h"

// Each step runs only if the one before it succeeded, and the result line comes after close, so
// text on stdout means the whole round trip worked.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: consumer <database-dir>\n";
    return 1;
  }
  velora::DBOptions options;
  options.dimension = 3;
  velora::VeloraDB db;
  velora::Status s = db.open(argv[1], options);
  if (!s.ok()) {
    std::cerr << "open: " << s.to_string() << "\n";
    return 1;
  }
  velora::NodeInput input;
  input.content = "disk full on db-primary";
  // Three components, to match the dimension of 3 given to open.
  input.vector = {0.9f, 0.1f, 0.0f};
  uint32_t id = 0;
  s = db.put_node(input, &id);
  if (!s.ok()) {
    std::cerr << "put_node: " << s.to_string() << "\n";
    return 1;
  }
  const std::optional<velora::Node> node = db.get_node(id);
  // The empty optional is tested first, because reading content through it would be undefined.
  if (!node || node->content != input.content) {
    std::cerr << "get_node: node " << id << " not read back\n";
    return 1;
  }
  // Closed explicitly so that a failure here still reaches the exit code.
  s = db.close();
  if (!s.ok()) {
    std::cerr << "close: " << s.to_string() << "\n";
    return 1;
  }
  std::cout << "VeloraDB " << velora::kVersion << ": node " << id << " = " << node->content << "\n";
  return 0;
}
