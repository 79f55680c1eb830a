// The page's half of the bridge contract, generated: the call stubs (bridge/operations.ts) and the
// record types (types/records.ts) of the shared page folder, derived from the operation catalogue
// and the records' field tables. The files are kept in the repository; ctest's page_operations
// test fails when they differ from what the catalogue generates.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "core/operations.h"

namespace core {

struct ContractFile {
  std::string path;  // relative to the shared page folder
  std::string text;
};

// The generated files of `operations`; an error when two records would share a TypeScript name.
base::Result<std::vector<ContractFile>> PageContract(std::span<const Operation> operations = Operations());

// Writes the files of the catalogue under `dir` (the shared page folder), each atomically.
base::Error WritePageContract(const std::string& dir);

}  // namespace core
