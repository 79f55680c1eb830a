// Files built into the program (sources generated at build time by cmake/EmbedFiles.cmake).
#pragma once

#include <span>

#include "shell/file_tree.h"

// The page: the build output of frontend/ (frontend/dist), empty when it has not been built.
std::span<const shell::EmbeddedFile> PageFiles();
// The tray icons: "icon-connected.ico" and "icon-disconnected.ico".
std::span<const shell::EmbeddedFile> IconFiles();
