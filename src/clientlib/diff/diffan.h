// What two element sequences have in common, as an ordered list of snakes.
//
// A snake says that elements x..u-1 of the first sequence equal elements
// y..v-1 of the second. After the analysis the list starts at (0, 0) and
// ends at (NA, NB) (empty snakes are added where needed), so every
// difference lies between two consecutive snakes: elements s.u..t.x-1 of
// the first and s.v..t.y-1 of the second.
//
// The search is the linear-space middle-snake search over element hashes;
// every reported match is confirmed with the full comparison. Its effort per
// middle snake is bounded by maxD; past it the box is split at its centre,
// which still gives a valid, if longer, edit script. Finally each
// difference is moved to the latest of its equivalent positions.
#pragma once

#include <vector>

#include "clientlib/diff/diffsp.h"

struct Snake {
  Snake* next = nullptr;
  LineNo x = 0, u = 0;
  LineNo y = 0, v = 0;
};

class SymmetricVector {
 public:
  // Room for indices -n..n.
  void Resize(LineNo n);
  int& operator[](LineNo k) { return Vec[k]; }

  LineNo HalfSize = 0;
  int* Vec = nullptr;

 private:
  std::vector<int> store;
};

class DiffAnalyze {
 public:
  // A non-zero fastMaxD always uses the smaller effort limit.
  DiffAnalyze(VSequence* A, VSequence* B, int fastMaxD = 0);
  ~DiffAnalyze();
  DiffAnalyze(const DiffAnalyze&) = delete;
  DiffAnalyze& operator=(const DiffAnalyze&) = delete;

  Snake* GetSnake() const { return FirstSnake; }
  LineNo MaxD() const { return maxD; }

 private:
  void LCS(LineNo sx, LineNo sy, LineNo ex, LineNo ey);
  void FindSnake(Snake& s, LineNo sx, LineNo sy, LineNo ex, LineNo ey);
  void CentreSnake(Snake& s, LineNo sx, LineNo sy, LineNo ex, LineNo ey);
  void AddSnake(LineNo x, LineNo y, LineNo len);
  void BracketSnake();
  void ApplyForwardBias();
  bool PEq(LineNo a, LineNo b) {
    return hashA ? hashA[a].hash == hashB[b].hash : A->ProbablyEqual(a, B, b) != 0;
  }

  LineNo maxD = 0;
  VSequence* A;
  VSequence* B;
  Snake* FirstSnake = nullptr;
  Snake* LastSnake = nullptr;
  SymmetricVector fV, rV;
  // The hash tables of two file sequences, compared without a call each.
  const Sequence::VarInfo* hashA = nullptr;
  const Sequence::VarInfo* hashB = nullptr;
};
