// trevane-nn-info MODEL_DIR [NODE...]: what a graph model holds, to choose where to cut it.
// Prints the op histogram, inputs, sinks and every computing node with its operands; with node
// names, loads the model cut there, runs it on zeros and prints the output shapes.
#include <iostream>

#include "scene/nn/model.hpp"

using namespace trevane::scene::nn;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: trevane-nn-info MODEL_DIR [NODE...]\n";
    return 2;
  }
  try {
    const ModelSummary s = describe_model(argv[1]);
    std::cout << "weights: " << s.weight_bytes << " bytes\nops:\n";
    for (const auto& [op, n] : s.op_counts) std::cout << "  " << op << " " << n << "\n";
    std::cout << "inputs:\n";
    for (const auto& n : s.nodes) {
      if (n.op == "Placeholder") std::cout << "  " << n.name << " " << to_string(n.shape) << "\n";
    }
    std::cout << "sinks:\n";
    for (const auto& name : s.sinks) std::cout << "  " << name << "\n";
    std::cout << "nodes:\n";
    for (const auto& n : s.nodes) {
      if (n.op == "Const" || n.op == "Placeholder") continue;
      std::cout << "  " << n.op << " " << n.name << " <-";
      for (const auto& i : n.inputs) std::cout << " " << i;
      std::cout << (is_supported_op(n.op) ? "" : "   [unsupported]") << "\n";
    }
    if (argc > 2) {
      LoadOptions options;
      options.outputs.assign(argv + 2, argv + argc);
      const Model model = Model::load(argv[1], options);
      TensorMap feed;
      for (const auto& name : model.input_names()) {
        Shape shape = model.input_shape(name);
        for (auto& d : shape) d = d < 0 ? 1 : d;
        feed[name] = Tensor::zeros(shape, model.input_dtype(name));
      }
      for (const auto& [name, t] : model.run(feed, options.outputs)) {
        std::cout << "output " << name << " " << to_string(t.shape) << "\n";
      }
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
