// The listing parsers on what the measuring service really prints (its golden listings, with
// the masked values filled in), on the German forms, and on malformed lines.
#include <gtest/gtest.h>

#include "operator/model/tests/fake_host.h"

namespace parsers_test {

namespace {

// The fixture uses dialect 2. It clears the parser's global state (such as the current antenna),
// so no test inherits an antenna heading from the one before. TearDown sets the dialect back to 0.
class Parsers : public ::testing::Test {
 protected:
  void SetUp() override {
    DialectWord = 2;
    ParserStateClear();
  }
  void TearDown() override { DialectWord = 0; }
  FakeHost host;
  CModVer model;
};

TEST_F(Parsers, DefaultStationVariables) {
  LoadStation(model, "default");
  EXPECT_EQ(model.averaging_time, 600);
  EXPECT_EQ(model.transmit_frequency[0], 1502);
  // Only one frequency is listed, so slots 1 to 4 keep 0. The changed station, which lists two,
  // gets -1 in the slots after them.
  for (int i = 1; i < 5; ++i) EXPECT_EQ(model.transmit_frequency[i], 0) << i;
  EXPECT_EQ(model.min_height, 30);
  EXPECT_EQ(model.max_height, 210);
  EXPECT_EQ(model.step, 20);
  EXPECT_EQ(model.noise_height, 270);
  EXPECT_EQ(model.fixed_echo_known, 1u);
  EXPECT_EQ(model.dc_scheme, "t7306");
  EXPECT_EQ(model.dc_scheme_form, 0);
  EXPECT_EQ(model.abs_significance, 10);
  EXPECT_EQ(model.rel_significance, 25);
  EXPECT_EQ(model.sn_threshold, -10);
  EXPECT_EQ(model.int_ratio, 6);
  EXPECT_EQ(model.tol_faulted, 0u);
  EXPECT_EQ(model.support_messaging[0], 1);
  EXPECT_EQ(model.support_messaging[1], 0);
  EXPECT_EQ(model.heartbeat, 10);
  EXPECT_EQ(model.antenna_count, 6);
  EXPECT_EQ(model.rass_antenna_listed, 1u);
  // Five numbered antennas and then "R": the RASS antenna takes the slot after the last numbered
  // one. The parser's current antenna is therefore 6, which is also the count.
  EXPECT_EQ(ParserCurrentAntenna(), 6);
  EXPECT_TRUE(host.done.count(QueryVariables));

  const AntennaSettings& a2 = model.antennas[1];
  EXPECT_EQ(a2.azimuth, 90);
  EXPECT_EQ(a2.azimuth_offset, 0);
  EXPECT_EQ(a2.zenith[0], 20);
  EXPECT_EQ(a2.zenith[1], 0);
  EXPECT_EQ(a2.range, "center");
  EXPECT_EQ(a2.range_auto, 1u);
  EXPECT_EQ(a2.volume, 100);
  EXPECT_EQ(a2.volume_auto, 1u);
  EXPECT_EQ(model.antennas[2].range_auto, 0u);
  EXPECT_EQ(model.antennas[2].zenith[0], 0);

  // Nine gate levels and two noise levels.
  ASSERT_EQ(model.gain_level_count, 11);
  // Gate levels run from min 30 + 10 = 40 in steps of 20 up to 200 (max 210), which is nine
  // levels. The noise levels sit at 270 + 10 = 280 and 270 + 30 = 300.
  const double heights[11] = {40, 60, 80, 100, 120, 140, 160, 180, 200, 280, 300};
  for (int l = 0; l < 11; ++l) {
    EXPECT_EQ(model.gain_level_height[l], heights[l]) << l;
    // Gains are stored scaled: elsewhere a raw 2048 reads as 50 and 1024 as 25.
    EXPECT_EQ(model.antennas[5].gain[l], 100) << l;
  }
  EXPECT_EQ(model.rass_distance, 6);
  EXPECT_EQ(model.antennas[5].volume, 100);
}

TEST_F(Parsers, ChangedStationVariables) {
  LoadStation(model, "changed");
  EXPECT_EQ(model.averaging_time, 900);
  EXPECT_EQ(model.transmit_frequency[0], 2000);
  EXPECT_EQ(model.transmit_frequency[1], 1800);
  EXPECT_EQ(model.transmit_frequency[2], -1);
  EXPECT_EQ(model.transmit_frequency[4], -1);
  EXPECT_EQ(model.fixed_echo, 100);
  EXPECT_EQ(model.dc_scheme, "t7388");
  EXPECT_EQ(model.abs_significance, 12);
  // A negative int_ratio is kept as it is, with its sign.
  EXPECT_EQ(model.int_ratio, -3);
  EXPECT_EQ(model.tol_faulted, 1u);
  EXPECT_EQ(model.incl_noise, 0u);
  EXPECT_EQ(model.send_to_host[1], 1);
  EXPECT_EQ(model.support_two_hosts[0], 1);
  EXPECT_EQ(model.support_two_hosts[1], 0);
  EXPECT_EQ(model.heartbeat, 30);

  struct {
    int antenna, azimuth, offset, zenith0, zenith1, volume;
    const char* range;
    uint32_t range_auto, volume_auto;
  } const cases[] = {
      {0, 10, 90, 20, 20, 100, "lower", 0, 1},  {1, 90, 90, 20, 0, 49, "upper", 1, 0},
      {2, 0, 0, 0, 0, 100, "center", 0, 1},     {3, 180, 90, 20, 0, 100, "center", 1, 1},
      {4, 300, 90, 20, 0, 100, "center", 1, 1}, {5, 0, 0, 0, 0, 73, "", 0, 1},
  };
  // One row per antenna. Antenna index 5 is the RASS slot, with an empty range.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.antenna);
    const AntennaSettings& a = model.antennas[c.antenna];
    EXPECT_EQ(a.azimuth, c.azimuth);
    EXPECT_EQ(a.azimuth_offset, c.offset);
    EXPECT_EQ(a.zenith[0], c.zenith0);
    EXPECT_EQ(a.zenith[1], c.zenith1);
    EXPECT_EQ(a.volume, c.volume);
    EXPECT_EQ(a.range, c.range);
    EXPECT_EQ(a.range_auto, c.range_auto);
    EXPECT_EQ(a.volume_auto, c.volume_auto);
  }
  EXPECT_EQ(model.rass_distance, 8.5);
  // Twelve gate levels (55 .. 385) and the noise levels 515 and 545, as the ports listing has them.
  ASSERT_EQ(model.gain_level_count, 14);
  // With step 30, the gate levels run 55, 85 … 385 and the noise levels follow at 515 and 545.
  EXPECT_EQ(model.gain_level_height[11], 385);
  EXPECT_EQ(model.gain_level_height[12], 515);
  EXPECT_EQ(model.gain_level_height[13], 545);
}

TEST_F(Parsers, PortsListings) {
  LoadStation(model, "default");
  // The default ports listing sets device_generation to 8.
  EXPECT_EQ(model.device_generation, 8);
  ASSERT_EQ(model.port_count, 4);
  EXPECT_EQ(model.ports[0].name, "n0");
  EXPECT_EQ(model.ports[0].protocol, "stdprtcl");
  EXPECT_EQ(model.ports[0].time_zone, "UTC");
  EXPECT_EQ(model.ports[0].socket_number, "55000");
  EXPECT_EQ(model.ports[0].height_set, "40 : 300");
  // A network port has no serial fields: baud and parity read "Invalid" and bits reads 0.
  EXPECT_EQ(model.ports[0].baud, "Invalid");
  EXPECT_EQ(model.ports[0].parity, "Invalid");
  EXPECT_EQ(model.ports[0].bits, 0);
  EXPECT_EQ(model.ports[3].protocol, "none");
  EXPECT_EQ(model.ports[3].height_set, "");
  EXPECT_TRUE(host.done.count(QueryPorts));

  CModVer changed;
  LoadStation(changed, "changed");
  ASSERT_EQ(changed.port_count, 6);
  EXPECT_EQ(changed.ports[1].time_zone, "MEZ");
  EXPECT_EQ(changed.ports[2].height_set, "55 : 145 515");
  EXPECT_EQ(changed.ports[5].name, "n5");
  EXPECT_EQ(changed.PortIndexByName("n4"), 4);
  // An unknown name gives port_count (6), one past the last port.
  EXPECT_EQ(changed.PortIndexByName("n9"), 6);
}

TEST_F(Parsers, NetworkPortLineWithHeights) {
  FeedLine(model, "      port  protocol  timezone   socket#  set", QueryPorts);
  char line[128];
  // The line uses fixed ten-character columns. The words after the socket number are kept verbatim
  // as the height set.
  std::snprintf(line, sizeof line, "%10s%10s%10s%10d  100 200", "n3", "none", "UTC", 55003);
  FeedLine(model, line, QueryPorts);
  ASSERT_EQ(model.port_count, 1);
  const PortRecord& p = model.ports[0];
  EXPECT_EQ(p.protocol, "none");
  EXPECT_EQ(p.time_zone, "UTC");
  EXPECT_EQ(p.socket_number, "55003");
  EXPECT_EQ(p.baud, "Invalid");
  EXPECT_EQ(p.parity, "Invalid");
  EXPECT_EQ(p.bits, 0);
  EXPECT_EQ(p.height_set, "100 200");
}

TEST_F(Parsers, StatusListings) {
  LoadStation(model, "default");
  EXPECT_EQ(model.service_mode, 1u);
  EXPECT_EQ(model.synchronized, 1u);
  EXPECT_EQ(model.stopped, 0u);
  EXPECT_EQ(model.temperature, 21.5);
  EXPECT_EQ(model.heater_known, 0u);
  // The default station's instantaneous options read 2.
  EXPECT_EQ(model.instantaneous_options, 2);  // heights and spectra, no time series
  EXPECT_EQ(model.averaged_selection[0][1], 0u);
  EXPECT_TRUE(host.done.count(QueryStatus));

  CModVer c;
  LoadStation(c, "changed");
  EXPECT_EQ(c.stopped, 1u);
  // The word "synchronized" in the header line is not taken as the state word.
  EXPECT_EQ(c.synchronized, 0u);  // "- synchronized (center) -" is not the state word
  EXPECT_EQ(c.schedule_mode, 1u);
  EXPECT_EQ(c.service_mode, 0u);
  EXPECT_EQ(c.instantaneous_options, 3);
  // height on n0 and n1
  EXPECT_EQ(c.averaged_selection[0][1], 1u);
  EXPECT_EQ(c.averaged_selection[1][1], 1u);
  EXPECT_EQ(c.averaged_selection[2][1], 0u);
  // spectra: n0 antennas 1 and R, n1 antennas 3 and R
  EXPECT_EQ(c.GetAntennaSelection(8, 0), 0x21u);
  EXPECT_EQ(c.GetAntennaSelection(8, 1), 0x24u);
  EXPECT_EQ(c.GetAntennaSelection(8, 2), 0u);
  // vectorial u and w on n1
  EXPECT_EQ(c.averaged_selection[1][15], 1u);
  EXPECT_EQ(c.averaged_selection[1][16], 0u);
  EXPECT_EQ(c.averaged_selection[1][17], 1u);
  // shearing on n2 sets both shear slots
  EXPECT_EQ(c.averaged_selection[2][5], 1u);
  EXPECT_EQ(c.averaged_selection[2][6], 1u);
  // instantaneous: height on n0, signal noise ratio of antenna 3 on n0, time series of antenna 2 on n2
  EXPECT_EQ(c.instant_selection[0][1], 1u);
  EXPECT_EQ(c.GetInstantSelection(7, 0), 0x4u);
  EXPECT_EQ(c.GetInstantSelection(0, 2), 0x2u);
}

// A status line that comes before any ports have been read makes the host see "ports-unreadable".
// The line is parsed all the same.
TEST_F(Parsers, StatusWithoutPortsAsksToEndTheSession) {
  FeedLine(model, "- service -", QueryStatus);
  EXPECT_EQ(host.events, std::vector<std::string>{"ports-unreadable"});
  EXPECT_EQ(model.service_mode, 1u);  // the line is still parsed
}

TEST_F(Parsers, StatusHeaterAndCellMask) {
  LoadStation(model, "default");
  FeedLine(model, "remaining averaging time: 12 s  temperature:  -3.5 C heater: auto", QueryStatus);
  EXPECT_EQ(model.temperature, -3.5);
  EXPECT_EQ(model.heater_known, 1u);
  EXPECT_EQ(model.heater_state, "auto");
  model.antenna_count = 4;
  //                    n0 col 3   n1 col 11
  FeedLine(model, "         12r            power", QueryStatus);
  EXPECT_EQ(model.GetAntennaSelection(0, 1), 0xBu);  // antennas 1, 2 and 4
  EXPECT_EQ(CellAntennaMask("  3      ", 3, 6), 0x4u);
  // A signed number in the cell gives no bits.
  EXPECT_EQ(CellAntennaMask("  -3     ", 3, 6), 0u);
  EXPECT_EQ(CellAntennaMask("  R", 2, 0), 0u);
}

TEST_F(Parsers, Catalog) {
  // With TZ set to UTC and a zone offset of 0, printed times come through unshifted.
  host.zone_offset = 0;
  setenv("TZ", "UTC", 1);
  tzset();
  Feed(model, GoldenLines("catalog_sets.txt"), QueryCatalog);
  // Slot 0 (the set in force, recalled from "Morning") is no entry of its own: each set
  // once, and its name leads to its own slot.
  ASSERT_EQ(model.CatalogCount(), 4);
  EXPECT_EQ(model.set_in_force_origin, 1u);
  EXPECT_EQ(model.free_slots, 249u);
  EXPECT_TRUE(host.done.count(QueryCatalog));
  EXPECT_EQ(model.start_times_shown, 1u);
  const CatalogEntry* e = model.CatalogAt(0);
  EXPECT_EQ(e->slot, 1);
  EXPECT_EQ(e->parent, 0);
  EXPECT_EQ(e->name, "Morning");
  EXPECT_EQ(e->start_time, "06:30:00");
  EXPECT_EQ(e->date_time, "14.06.26 09:30:00");
  // Names longer than 32 characters are cut to 32 and end in "...". So a lookup by the full
  // 64-character name finds nothing.
  EXPECT_EQ(model.CatalogAt(2)->name, std::string(32, 'L') + "...");
  EXPECT_EQ(model.CatalogAt(2)->start_time, "");
  EXPECT_EQ(model.CatalogIndexByName("Morning"), 1);
  // Name lookup is case-sensitive.
  EXPECT_EQ(model.CatalogIndexByName("morning"), CatalogNoSlot);
  EXPECT_EQ(model.CatalogIndexByName(std::string(64, 'L')), CatalogNoSlot);
  EXPECT_EQ(model.CatalogName(2), "Noon");
  EXPECT_EQ(model.CatalogStartTime(2), "01:30:00");
  // A position past the entries gives an empty name.
  EXPECT_EQ(model.CatalogName(7), "");

  CModVer origin;
  Feed(origin, GoldenLines("catalog_slot0.txt"), QueryCatalog);
  // A listing that holds only slot 0 yields no entries, only the free count.
  EXPECT_EQ(origin.CatalogCount(), 0);
  EXPECT_EQ(origin.free_slots, 253u);
}

// A name saved at a terminal may hold blanks: the row's name runs to its start time, so
// that each row leads to its own set (read word by word, "Wind test" was the set "Wind",
// and erasing that row erased slot 1).
TEST_F(Parsers, CatalogNamesWithBlanksLeadToTheirOwnSlot) {
  setenv("TZ", "UTC", 1);
  tzset();
  host.zone_offset = 0;
  // The rows as the service prints them: the name padded to column 63, then the start time
  // or eight blanks.
  auto row = [](int slot, const std::string& name, const std::string& start) {
    char head[64];
    std::snprintf(head, sizeof head, "%6d%8d  %s  ", slot, 0, "260614093000");
    std::string r = head + name;
    if (r.size() < 63) r.append(63 - r.size(), ' ');
    return r + start;
  };
  struct Case {
    int slot;
    std::string name, start;
  } cases[] = {
      {1, "Wind", "        "},
      {2, "Wind test", "06:30:00"},
      {3, "Wind test two", "        "},
      {4, "Run 12:00:00", "        "},  // a name that ends like a time, without a start time
      {5, "Run 12:00:00", "13:00:00"},
      {6, "A", "23:59:59"},
  };
  for (const Case& c : cases) FeedLine(model, row(c.slot, c.name, c.start), QueryCatalog);
  ASSERT_EQ(model.CatalogCount(), 6);
  for (int i = 0; i < 6; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(model.CatalogAt(i)->slot, c.slot);
    EXPECT_EQ(model.CatalogAt(i)->name, c.name);
    // Eight blanks in place of a start time are stored as an empty start time.
    EXPECT_EQ(model.CatalogAt(i)->start_time, c.start == "        " ? "" : c.start);
  }
  EXPECT_EQ(model.CatalogIndexByName("Wind"), 1);
  EXPECT_EQ(model.CatalogIndexByName("Wind test"), 2);
  EXPECT_EQ(model.CatalogIndexByName("Wind test two"), 3);
  // Two sets of one name: the first row's slot, as for any name.
  EXPECT_EQ(model.CatalogIndexByName("Run 12:00:00"), 4);
  // A row laid out without the padding still gives a one-word name its start time.
  CModVer plain;
  // An unpadded row: the trailing word in time form is still split off as the start time of a
  // one-word name.
  FeedLine(plain, "     7       0  260614093000  Morning 06:30:00", QueryCatalog);
  ASSERT_EQ(plain.CatalogCount(), 1);
  EXPECT_EQ(plain.CatalogAt(0)->name, "Morning");
  EXPECT_EQ(plain.CatalogAt(0)->start_time, "06:30:00");
}

TEST_F(Parsers, CatalogZoneGluedNameAndProgram) {
  setenv("TZ", "UTC", 1);
  tzset();
  // With a zone offset of 3600 and TZ UTC, the stamp 23:30:00 is shown as 22:30:00, one hour
  // earlier.
  host.zone_offset = 3600;
  const std::string name40 = std::string(40, 'N');
  // A 40-character name runs straight into the start time with no blank between. The time is still
  // split off, and the name is cut to 32 characters plus "...".
  FeedLine(model, "     4       0  991231233000  " + name40 + "12:15:00", QueryCatalog);
  ASSERT_EQ(model.CatalogCount(), 1);
  EXPECT_EQ(model.CatalogAt(0)->name, std::string(32, 'N') + "...");
  EXPECT_EQ(model.CatalogAt(0)->start_time, "12:15:00");
  EXPECT_EQ(model.CatalogAt(0)->date_time, "31.12.99 22:30:00");
  FeedLine(model, "program: 1 2 3", QueryCatalog);
  EXPECT_EQ(model.program_list, "1 2 3");
  EXPECT_EQ(model.HasProgramList(), 1);
  FeedLine(model, "         1 entries, 1234567 free", QueryCatalog);
  EXPECT_EQ(model.free_slots, 1u);
}

TEST_F(Parsers, GermanDialect) {
  // Dialect 1. The lines below use the German keywords for the same variables.
  DialectWord = 1;
  struct {
    const char* line;
  } const lines[] = {
      {"Messzeit: 300 s Sendefrequenz: 2500 Hz"},
      {"Minhoehe: 20 m Maxhoehe: 500 m Stufe: 10 m Rauschen: 700 m"},
      {"DKtabelle: t7000 Testwert: 50 dacOffset: 10"},
      {"Antenne 2"},
      {"Azimut: 45-90 Grad Zenit: 17 19 Grad Bereich: Mitte auto Lautstaerke: 2048"},
      {"Transmitter: 1 : 3 Wechsel Empfaenger: 5 7"},
  };
  for (const auto& l : lines) FeedLine(model, l.line, QueryVariables);
  EXPECT_EQ(model.averaging_time, 300);
  EXPECT_EQ(model.transmit_frequency[0], 2500);
  EXPECT_EQ(model.noise_height, 700);
  EXPECT_EQ(model.fixed_echo_known, 0u);
  EXPECT_EQ(model.dc_scheme, "t7000");
  EXPECT_EQ(model.dc_scheme_form, 2);
  EXPECT_EQ(model.test_value, 50);
  EXPECT_EQ(model.dac_offset, 10);
  EXPECT_EQ(model.antenna_count, 2);
  const AntennaSettings& a = model.antennas[1];
  EXPECT_EQ(a.azimuth, 45);
  // For "45-90", the 45 becomes the azimuth and the 90 is stored as an offset of 270.
  EXPECT_EQ(a.azimuth_offset, 270);
  EXPECT_EQ(a.zenith[0], 17);
  EXPECT_EQ(a.zenith[1], 19);
  EXPECT_EQ(a.range, "Mitte");
  EXPECT_EQ(a.range_auto, 1u);
  // The raw volume 2048 reads as 50.
  EXPECT_EQ(a.volume, 50);
  EXPECT_EQ(model.sender_receiver_known, 1u);
  // "1 : 3" sets sender flags 0 to 2. Receivers 5 and 7 set indices 4 and 6. "Wechsel" sets swap.
  const uint32_t sender[7] = {1, 1, 1, 0, 0, 0, 0}, receiver[7] = {0, 0, 0, 0, 1, 0, 1};
  for (int k = 0; k < 7; ++k) {
    EXPECT_EQ(a.sender[k], sender[k]) << k;
    EXPECT_EQ(a.receiver[k], receiver[k]) << k;
  }
  EXPECT_EQ(a.swap, 1u);

  // The ports header and a serial data line of the first form.
  FeedLine(model, "Schnittst. Protokoll  Zeitzone  Baud  Bits Parit.  Ausgabehoehen", QueryPorts);
  // The German ports header sets device_generation to 1.
  EXPECT_EQ(model.device_generation, 1);
  // A serial data line built column by column, at the positions the German header gives.
  std::string serial(58, ' ');
  auto put = [&](size_t at, const std::string& word) { serial.replace(at, word.size(), word); };
  put(2, "ser1");
  put(10, "stdprtcl");
  put(26, "MESZ");  // ends in column 29
  put(32, "9600");  // ends in column 35
  put(38, "8");     // bits column
  put(44, "nicht");  // ends in the parity column 48
  put(51, "100 200");
  FeedLine(model, serial, QueryPorts);
  ASSERT_EQ(model.port_count, 1);
  // After a port 0 whose name does not begin with "t", device_generation becomes 7.
  EXPECT_EQ(model.device_generation, 7);  // port 0 whose name does not begin with "t"
  EXPECT_EQ(model.ports[0].time_zone, "MESZ");
  EXPECT_EQ(model.ports[0].baud, "9600");
  EXPECT_EQ(model.ports[0].bits, 8);
  EXPECT_EQ(model.ports[0].parity, "nicht");
  // The socket number reads "5000" although the line holds none.
  EXPECT_EQ(model.ports[0].socket_number, "5000");
  EXPECT_EQ(model.ports[0].height_set, "100 200");

  FeedLine(model, "- Wartung -", QueryStatus);
  EXPECT_EQ(model.service_mode, 1u);
}

TEST_F(Parsers, FrequenciesAndRassHeading) {
  FeedLine(model, "averagetime: 600 s  transmitfrequ: 2000 Hz", QueryVariables);
  EXPECT_EQ(model.averaging_time, 600);
  // One frequency leaves slot 1 at 0. Listing two fills slot 1 and marks slot 2 with -1.
  EXPECT_EQ(model.transmit_frequency[1], 0);
  FeedLine(model, "averagetime: 600 s  transmitfrequ: 2000 2500 Hz ", QueryVariables);
  EXPECT_EQ(model.transmit_frequency[1], 2500);
  EXPECT_EQ(model.transmit_frequency[2], -1);
  FeedLine(model, "antenna 3:", QueryVariables);
  FeedLine(model, "antenna R:", QueryVariables);
  // "antenna R:" after "antenna 3:" becomes antenna 4, and the count follows.
  EXPECT_EQ(ParserCurrentAntenna(), 4);
  EXPECT_EQ(model.antenna_count, 4);
  EXPECT_EQ(model.rass_antenna_listed, 1u);
}

TEST_F(Parsers, GainListsLongerThanTheModel) {
  // Min 0, step 10 and max 2000 would allow 200 gate levels.
  model.min_height = 0;
  model.step = 10;
  model.max_height = 2000;
  model.noise_height = 3000;
  FeedLine(model, "antenna 1:", QueryVariables);
  std::string gains = "gain:";
  for (int i = 0; i < 52; ++i) gains += " 2048";
  FeedLine(model, gains, QueryVariables);
  // The 52 gains give 50 levels: 48 gate levels (5 … 475), then the noise levels 3005 and 3015.
  // The two extra values are dropped.
  EXPECT_EQ(model.gain_level_count, 50);
  EXPECT_EQ(model.gain_level_height[47], 475);
  EXPECT_EQ(model.gain_level_height[48], 3005);  // after 48 levels the noise levels follow

  // Heights that pass the noise height by more than two steps: the last two values end the list.
  CModVer m;
  m.min_height = 30;
  m.step = 20;
  m.max_height = 90;
  m.noise_height = 130;
  FeedLine(m, "antenna 1:", QueryVariables);
  FeedLine(m, "gain: 4095 4095 4095 4095 4095 2048 1024", QueryVariables);
  // levels 40 60 80 140 160 180 200: h ends at 210, r = (210 - 170) / 20 = 2
  EXPECT_EQ(m.gain_level_count, 5);
  // The values for levels 3 and 4 become the noise levels: raw 2048 gives 50 and raw 1024 gives
  // 25.
  EXPECT_EQ(m.antennas[0].gain[3], 50);
  EXPECT_EQ(m.antennas[0].gain[4], 25);
}

// Lines that do not fit change nothing or stop where they stop making sense.
TEST_F(Parsers, MalformedLinesLeaveTheModel) {
  LoadStation(model, "default");
  CModVer before;
  // The copy keeps the default station's values to compare against once every bad line has been
  // fed.
  before = model;
  const struct {
    const char* line;
    int query;
  } bad[] = {
      {"averagetime: 600000000000000000 s  transmitfrequ: 1502 Hz", QueryVariables},
      {"minheight: 30 m maxheight: 210 m", QueryVariables},
      {"gain:", QueryVariables},
      {"azimuth: dgr zenith: dgr range: volume:", QueryVariables},
      {"some unknown line", QueryVariables},
      {"      port  protocol", QueryPorts},
      {"        n7  notaprtcl       UTC", QueryPorts},
      {"        n8  stdprtclstdprtcl  UTC", QueryPorts},
      {"", QueryPorts},
      {"remaining averaging time: 12 s  temperature: 123456789012 C", QueryStatus},
      {"nothing here", QueryStatus},
      {"     x  1  notdigits  Name", QueryCatalog},
      {"whatever", 5},
  };
  // Each line is fed under its own query kind. The last uses kind 5.
  for (const auto& b : bad) FeedLine(model, b.line, b.query);
  EXPECT_EQ(model.averaging_time, before.averaging_time);
  EXPECT_EQ(model.max_height, before.max_height);
  EXPECT_EQ(model.port_count, before.port_count);
  EXPECT_EQ(model.temperature, before.temperature);
  EXPECT_EQ(model.CatalogCount(), 0);
  for (int a = 0; a < 6; ++a) {
    EXPECT_EQ(model.antennas[a].azimuth, before.antennas[a].azimuth);
    EXPECT_EQ(model.antennas[a].volume, before.antennas[a].volume);
  }
  // A 5000-digit gain value leaves the level count at 11.
  std::string huge(5000, '9');
  FeedLine(model, "gain: " + huge, QueryVariables);
  EXPECT_EQ(model.gain_level_count, 11);
  // The values line after the heading for antenna 9 stores nothing for it, and the count stays 6.
  FeedLine(model, "antenna 9:", QueryVariables);  // beyond the six antennas: nothing stored
  FeedLine(model, "azimuth: 30 dgr  zenith: 20 dgr  range: center   volume: 4095", QueryVariables);
  EXPECT_EQ(model.antenna_count, 6);
  // ParseReply returns 1 for the line "x" with query kind 4.
  EXPECT_EQ(model.ParseReply(const_cast<char*>(std::string("x").data()), 4), 1);
}

// Of 25 port lines after the header, 20 are kept.
TEST_F(Parsers, MoreThanTwentyPortsAreRefused) {
  FeedLine(model, "      port  protocol  timezone   socket#  set", QueryPorts);
  for (int i = 0; i < 25; ++i) {
    char line[128];
    std::snprintf(line, sizeof line, "%10s%10s%10s%10d ", ("p" + std::to_string(i)).c_str(), "none", "UTC", 1);
    FeedLine(model, line, QueryPorts);
  }
  EXPECT_EQ(model.port_count, 20);
}

}  // namespace

}  // namespace parsers_test
