// The listings sent to the client of n0 in answer to `exceptions`, `ports`, `status` and
// `variables`. The operator control program parses them, so every blank counts.
// Each listing takes n0's mutex for its whole text, so no message or data line splits it.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

void ExceptionsListing();
void PortsListing();
void StatusListing();
void VariablesListing();

// The texts themselves, stamped with time `now` (tests compare them with golden files).
std::string ExceptionsListingText(time_t now);
std::string PortsListingText(time_t now);
std::string StatusListingText(time_t now);
std::string VariablesListingText(time_t now);

// The heights of the levels selected in an interface's level mask, as the ports listing
// writes them (" 40 : 100 280"), from min_height, max_height, step and noise.
std::string SelectedHeightsText(const uint8_t hset[7]);
