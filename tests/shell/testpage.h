// The shell tests' page (tests/shell/page), built into shell_testhost.
#pragma once

#include <span>

#include "shell/file_tree.h"

std::span<const shell::EmbeddedFile> TestPageFiles();
