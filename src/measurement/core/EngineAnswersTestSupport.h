#pragma once
// Tests fill the engine's answers piece by piece (a fixture its settings, a
// test an error-event sink): each change keeps the answers already filled in
// (header only; tests and benchmarks include it).

#include <utility>

#include "measurement/core/VUZEngineAnswers.h"

namespace core_test {

template <class Change>
void changeEngineAnswers(Change change) {
  VUZEngineAnswers answers = VUZCurrentEngineAnswers();
  change(answers);
  VUZSetEngineAnswers(std::move(answers));
}

}  // namespace core_test
