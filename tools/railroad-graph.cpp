// railroad-graph [--from S] [--to S]: the train graph of a table, as SVG.
#include <iostream>

#include "graph/train_graph.hpp"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  return railroad::graph::run(argc, argv, std::cin, std::cout, std::cerr);
}
