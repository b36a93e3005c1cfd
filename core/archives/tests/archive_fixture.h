/*
 * Lets a test run the archive downloads against a simulated meter: MeterArchives sends its
 * requests over SimLink to the MeterSimulator, the attached ArchiveModel supplies the data, and
 * the rows end up as CSV files in a temporary directory. A test fills the model, picks entries
 * with Poll and sets the time with At, then reads and checks the outcome through Csv and Requests.
 */
#pragma once
// A meter copy, its downloads and a simulated meter with archives, in a fresh folder.
#include <gtest/gtest.h>

#include <memory>

#include "core/archives/meter_archives.h"
#include "core/archives/tests/sim_link.h"
#include "core/archives/tests/temp_dir.h"

namespace orv::testing {

struct ArchiveFixture : ::testing::Test {
  orv::testing::TempDir dir;
  ManualClock clock;
  sim::MeterSimulator sim;
  std::shared_ptr<sim::ArchiveModel> model = std::make_shared<sim::ArchiveModel>();
  orv::testing::SimLink link{sim, clock};
  std::shared_ptr<const Catalogue> catalogue = BuildParamCatalogue({});
  Settings settings = Settings::Defaults(Host::WindowsProgram);
  ArchivePlaces places{dir.path() / "HDA", dir.path(), dir.path(), LineEnd::CrLf};
  TSET4TM meter;
  // Members are built in declaration order, so link, catalogue, settings and places must stay
  // above this one.
  MeterArchives archives{link, *catalogue, settings, places};

  ArchiveFixture() {
    sim::SimMeter m;
    m.address = 1;
    m.typeCrc = kTypeCrcCrc16;
    sim.AddMeter(m);
    sim.WithMeter(1, [&](sim::SimMeter& s) { model->Attach(s); });
    meter.Name = "M1";
    meter.Adress = 1;
    meter.TypeCRC = kTypeCrcCrc16;
    meter.A_PostSchetch = 1250;
    meter.Ki = meter.Ku = 1;
    MeterArchives::ResetMeter(meter);
  }
  void Poll(std::initializer_list<int32_t> entries) {
    meter.Kol_Params = 0;
    // The count goes up before it is used as index, so the first entry sits in slot 1.
    for (int32_t p : entries) meter.Numbers_Of_Params_Which_IN_Opros[static_cast<size_t>(++meter.Kol_Params)] = p;
  }
  void At(int y, int mo, int d, int h, int mi) { clock.SetLocal(EncodeDateTime({y, mo, d, h, mi, 0, 0})); }
  std::string Csv(const std::string& entry) const { return ReadFile(places.hdaDir / ("M1_" + entry + ".csv")); }
  // The frames the simulator received, as request bodies without address and checksum.
  std::vector<Bytes> Requests() {
    std::vector<Bytes> out;
    for (const Bytes& f : sim.Received()) out.emplace_back(f.begin() + 1, f.end() - 2);
    // Cleared so that the next call returns only frames received after this one.
    sim.ClearReceived();
    return out;
  }
};

inline std::string Rows(const std::vector<std::string>& rows) {
  std::string s;
  for (const auto& r : rows) s += r + "\r\n";
  return s;
}

}  // namespace orv::testing
