// railroad-graph [--from S] [--to S]: the train graph of a table, as SVG.
#include <iostream>

#include "graph/live.hpp"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  return railroad::graph::run_live(argc, argv);
}
