// Where the extraction tool finds its programs, its definition file and the data file:
// the measuring service's and the data repeater's registry values.
#pragma once
#include <string>
#include <string_view>

namespace extrova {

constexpr size_t kMaxPath = 259;   // characters of every path and file name
constexpr size_t kMaxLabel = 8;

struct ToolPaths {
  std::string send_client;
  std::string error_tool;
  std::string definition_file;
};

// The paths beside the measuring service's image; the fixed defaults when its name is not
// Vandor (compared without case and ".exe"). The programs keep the image's ".exe" style.
ToolPaths DerivePaths(std::string_view image_path);
// DerivePaths of the measuring service's ImagePath (expanded), or of its default.
ToolPaths ReadToolPaths();

// SendOnlyLocal of the measuring service: a REG_DWORD, else 0.
uint32_t ReadSendOnlyLocal();
// systemlabel of slot 0 when it is a text of at most 8 characters, else "SDR".
std::string ReadStationLabel();
// AveragedDataFile of the data repeater (or of KelbrunD), expanded; the default otherwise.
std::string ReadAveragedDataFile();

// The text with its first "%s" replaced by argument and each "%%" by "%"; every other '%'
// (a later "%s" too) stays as it is. The registry text is never used as a printf format.
std::string FormatPath(std::string_view format, std::string_view argument);

// The data file's name: the value formatted with ".", then the label's characters (up to 8)
// in lower case. Empty when the name would be longer than kMaxPath.
std::string DataFileName(std::string_view value, std::string_view label);

}  // namespace extrova
