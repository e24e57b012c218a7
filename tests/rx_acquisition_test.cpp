// Acquisition stages of one attempt: coarse search, pilot alignment, channel
// consensus, Doppler search and the detection check, on beacons placed at
// known positions (48000 Hz, mode 0: window 1920, slot 2880 samples).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "rx/attempts.h"
#include "rx_test_support.h"

namespace tonebeacon {
namespace {

using namespace testing_rx;

constexpr int32_t kRate = 48000;
constexpr int32_t kSlot = 2880;
constexpr int32_t kLead = 336;         // silence before the first pilot burst
constexpr int32_t kWindowInset = 144;  // a 1920 window centred in a 2208 burst

// A one-channel codec as the driver leaves it before its first attempt,
// holding a 20-bit beacon whose first pilot burst starts at firstPilot.
BeaconCodec beaconAt(int64_t firstPilot, double scale = 1.0, const char* code = "654321") {
  const StereoBeacon b = synthesizeScaled(kRate, kModeStandard, 20, code, scale);
  const int64_t period = b.left.size();
  const int64_t phase = ((kLead - firstPilot) % period + period) % period;
  const int64_t n = recordLength(20, kModeStandard, kRate);
  BeaconCodec codec = receiverCodec(kRate, kModeStandard,
                                    {loopRecording(0.6f * b.left + 0.5f * b.right, n, phase)});
  rx::prepareForDecoding(codec, 20);
  return codec;
}

// Window start of slot j (0, 1 the pilots, 2 + i data symbol i) in the
// first copy of the recording (40320 samples).
float slotWindow(int64_t firstPilot, int j) {
  return static_cast<float>((firstPilot + static_cast<int64_t>(j) * kSlot + kWindowInset) % 40320);
}

struct Stages {
  rx::AttemptTables tables;
  rx::Acquisition acq;
};

Stages coarse(BeaconCodec& codec) {
  Stages s;
  EXPECT_TRUE(rx::buildAttemptTables(codec, s.tables));
  EXPECT_TRUE(rx::coarseSearch(codec, s.tables, s.acq));
  return s;
}

TEST(Acquisition, TablesAtFortyEightKilohertz) {
  BeaconCodec codec = beaconAt(5000);
  rx::AttemptTables t;
  ASSERT_TRUE(rx::buildAttemptTables(codec, t));
  EXPECT_EQ(t.window, 1920.0f);
  EXPECT_EQ(t.gap, 960.0f);
  EXPECT_EQ(t.rounded, 1920.0f);
  EXPECT_EQ(t.windowLength, 1920);
  EXPECT_EQ(t.length, 2 * 40320);
  EXPECT_EQ(t.pilotBins[0], 720.0f);  // 18000 Hz x 0.04 s
  EXPECT_EQ(t.allBins[2], t.dataBins[0]);
  EXPECT_FLOAT_EQ(t.dataBins[15], 786.0f);  // 19650 Hz
}

TEST(Acquisition, CoarseSearchLandsOnAPilotWindow) {
  const int64_t firstPilot = 12000;
  BeaconCodec codec = beaconAt(firstPilot);
  Stages s = coarse(codec);
  EXPECT_EQ(s.acq.searchEnergy[0].size, 46080 - 1920);  // about n/2 + 2 windows
  const float p = s.acq.pilotStart[0];
  // On one of the two pilot bursts, the window inside the burst.
  const bool onFirst = p >= firstPilot && p <= firstPilot + 288;
  const bool onSecond = p >= firstPilot + kSlot && p <= firstPilot + kSlot + 288;
  EXPECT_TRUE(onFirst || onSecond) << p;
  for (int k = 1; k < 4; ++k) EXPECT_EQ(s.acq.pilotStart[k], p) << "copies of channel 0";
}

struct AlignCase {
  const char* name;
  int64_t firstPilot;  // where the first pilot burst starts
  int slot;            // slot whose window the position is put on
  int moveSlots;       // expected move, in slots
  int suspect;
};

class PilotAlignment : public ::testing::TestWithParam<AlignCase> {};

TEST_P(PilotAlignment, MovesToTheSecondPilotOrFlags) {
  const AlignCase c = GetParam();
  BeaconCodec codec = beaconAt(c.firstPilot);
  Stages s = coarse(codec);
  const float s0 = slotWindow(c.firstPilot, c.slot);
  s.acq.pilotStart[0] = s0;
  rx::alignPilots(codec, s.tables, s.acq);
  EXPECT_EQ(s.acq.pilotStart[0], s0 + static_cast<float>(c.moveSlots * kSlot));
  EXPECT_EQ(s.acq.pilotSuspect[0], c.suspect);
}

INSTANTIATE_TEST_SUITE_P(
    DecisionTable, PilotAlignment,
    ::testing::Values(
        // R <= s < slot: the previous slot is read in the second copy, where
        // the last data symbol lies; the next slot is the second pilot.
        AlignCase{"FirstPilotNearTheStart", 2000, 0, 1, 0}, AlignCase{"FirstPilot", 12000, 0, 1, 0},
        AlignCase{"SecondPilot", 12000, 1, 0, 0},
        AlignCase{"SecondPilotNearTheStart", 2000, 1, 0, 0},
        // Data between data: flagged.
        AlignCase{"DataSymbol", 12000, 5, 0, 1},
        // Data between data, so late that two more slots pass n/2: moved on
        // and not flagged; so early that two slots back is before 0: not flagged.
        AlignCase{"LateDataSymbol", 2000, 12, 1, 0}, AlignCase{"EarlyDataSymbol", 23160, 7, 0, 0}),
    [](const ::testing::TestParamInfo<AlignCase>& info) { return info.param.name; });

TEST(Acquisition, DigitalSilenceFailsThroughTheSuspectFlag) {
  BeaconCodec codec = receiverCodec(kRate, kModeStandard, {SampleVector::Zero(40320)});
  rx::prepareForDecoding(codec, 20);
  Stages s = coarse(codec);
  rx::alignPilots(codec, s.tables, s.acq);
  rx::reconcileChannels(codec, s.tables, s.acq);
  EXPECT_EQ(s.acq.pilotSuspect[0], 1);
  EXPECT_FALSE(rx::checkDetection(codec, s.tables, s.acq));
  ASSERT_EQ(codec.channelQuality.size(), 1);
  EXPECT_TRUE(std::isnan(codec.channelQuality[0])) << "0 / 0 is not below 8.5";

  unsigned char payload[64];
  std::memset(payload, 0xEE, sizeof payload);
  unsigned char failed = 7;
  demodulateBeacon(codec, payload, &failed, false, nullptr);
  EXPECT_EQ(failed, 1);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(payload[i], 0);
  EXPECT_EQ(payload[6], 0xEE);
}

TEST(Acquisition, SteadyPilotPairFailsThroughTheSuspectFlag) {
  SampleVector steady(40320);
  for (Eigen::Index t = 0; t < steady.size(); ++t) {
    steady[t] = static_cast<float>(0.3 * std::sin(2 * M_PI * 18000.0 * t / kRate) +
                                   0.25 * std::sin(2 * M_PI * 18097.0 * t / kRate));
  }
  BeaconCodec codec = receiverCodec(kRate, kModeStandard, {steady});
  rx::prepareForDecoding(codec, 20);
  Stages s = coarse(codec);
  rx::alignPilots(codec, s.tables, s.acq);
  rx::reconcileChannels(codec, s.tables, s.acq);
  EXPECT_EQ(s.acq.pilotSuspect[0], 1) << "three pilot-like slots in a row";
  EXPECT_FALSE(rx::checkDetection(codec, s.tables, s.acq));
}

TEST(Acquisition, ClassifiesPilotAndDataWindows) {
  const int64_t firstPilot = 12000;
  BeaconCodec codec = beaconAt(firstPilot);
  rx::AttemptTables t;
  ASSERT_TRUE(rx::buildAttemptTables(codec, t));
  EXPECT_FALSE(rx::isNonPilotWindow(codec, t, codec.channels[0], slotWindow(firstPilot, 0)));
  EXPECT_FALSE(rx::isNonPilotWindow(codec, t, codec.channels[0], slotWindow(firstPilot, 1)));
  EXPECT_TRUE(rx::isNonPilotWindow(codec, t, codec.channels[0], slotWindow(firstPilot, 2)));
  // Digital silence: both picks fall on entry 0, the left pilot.
  const SampleVector silence = SampleVector::Zero(codec.channels[0].size());
  EXPECT_FALSE(rx::isNonPilotWindow(codec, t, silence, 5000.0f));
}

TEST(Acquisition, ChannelsADisagreeingSlotApartTakeTheStrongerPilots) {
  const int64_t firstPilot = 12000;
  BeaconCodec codec = beaconAt(firstPilot);
  codec.channelCount = 2;
  codec.channels[1] = codec.channels[0] * 0.5f;  // same beacon, weaker
  rx::AttemptTables t;
  ASSERT_TRUE(rx::buildAttemptTables(codec, t));
  rx::Acquisition acq;
  const float second = slotWindow(firstPilot, 1) + 0.5f;
  acq.pilotStart = {second + kSlot, second, second + kSlot, second + kSlot};
  codec.channels[0].swap(codec.channels[1]);  // channel 1 is the strong one
  rx::reconcileChannels(codec, t, acq);
  EXPECT_EQ(acq.pilotStart[0], std::trunc(second));
  EXPECT_EQ(acq.pilotStart[1], std::trunc(second));
  EXPECT_EQ(acq.pilotStart[2], 0.0f);
  EXPECT_EQ(acq.pilotStart[3], 0.0f);
}

TEST(Acquisition, OneMovedChannelIsOnlyTruncated) {
  BeaconCodec codec = beaconAt(12000);
  rx::AttemptTables t;
  ASSERT_TRUE(rx::buildAttemptTables(codec, t));
  rx::Acquisition acq;
  acq.pilotStart = {15024.5f, 12144.0f, 12144.0f, 12144.0f};  // entries 1..3 unmoved copies
  rx::reconcileChannels(codec, t, acq);
  EXPECT_EQ(acq.pilotStart[0], 15024.0f);
  EXPECT_EQ(acq.pilotStart[1], 0.0f);

  acq.pilotStart = {15024.5f, 15024.5f, 15024.5f, 15024.5f};
  rx::reconcileChannels(codec, t, acq);
  EXPECT_EQ(acq.pilotStart[0], 15024.5f) << "agreeing channels keep their position";
}

// The detection check on hand-made energies: window 10 samples, R 10,
// doubled length 120 (one recording 60), energy vector 100 long.
class DetectionCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    codec.channelCount = 1;
    t.window = 10.0f;
    t.rounded = 10.0f;
    t.length = 120;
    t.channelCount = 1;
    energy = SampleVector::Ones(100);
  }
  bool check() {
    acq.searchEnergy[0] = SearchEnergy::fromValues(energy);
    return rx::checkDetection(codec, t, acq);
  }
  BeaconCodec codec;
  rx::AttemptTables t;
  rx::Acquisition acq;
  SampleVector energy;
};

TEST_F(DetectionCheck, QualityOfExactlyEightAndAHalfPasses) {
  struct Case {
    float pilot;
    float reference;
    int suspect;
    bool pass;
  } cases[] = {
      {17.0f, 2.0f, 0, true},  // exactly 8.5
      {8.4999f, 1.0f, 0, false},
      {1000.0f, 1.0f, 1, false},  // suspect flag
      {0.0f, 0.0f, 0, true},      // 0 / 0 is not below 8.5
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pilot);
    acq.pilotStart[0] = 60.0f;  // j = 60 - 10 = 50, j' = 50 + 3 x 10 = 80
    energy.setOnes();
    energy[50] = c.pilot;
    energy[80] = c.reference;
    acq.pilotSuspect[0] = c.suspect;
    EXPECT_EQ(check(), c.pass);
    ASSERT_EQ(codec.channelQuality.size(), 1);
    if (c.reference != 0.0f) {
      EXPECT_EQ(codec.channelQuality[0], c.pilot / c.reference);
    }
  }
}

TEST_F(DetectionCheck, IndicesPastTheEnergyAreTakenOneRecordingEarlier) {
  // j = 130 and j' = 160 lie past the 100 energies; the same windows lie
  // one recording (60) earlier: 70 and 100 - 60 = 40.
  acq.pilotStart[0] = 140.0f;
  energy[70] = 17.0f;
  energy[40] = 2.0f;
  energy[30] = 1.0f;  // where wrapping by the vector's length would land
  energy[60] = 100.0f;
  EXPECT_TRUE(check());
  EXPECT_EQ(codec.channelQuality[0], 8.5f);
}

TEST(Doppler, ShiftTableCrowdsTowardsZero) {
  const auto s = rx::dopplerShifts();
  const double expected[25] = {-0.0036,   -0.003025, -0.0025,   -0.002025, -0.0016,
                               -0.001225, -0.0009,   -0.000625, -0.0004,   -0.000225,
                               -0.0001,   -0.000025, 0.0,       0.000025,  0.0001,
                               0.000225,  0.0004,    0.000625,  0.0009,    0.001225,
                               0.0016,    0.002025,  0.0025,    0.003025,  0.0036};
  for (int i = 0; i < 25; ++i) EXPECT_NEAR(s[i], expected[i], 2e-9) << i;
}

TEST(Doppler, SpeedsOfTheExtremeAndSmallestTrials) {
  const auto s = rx::dopplerShifts();
  struct Case {
    int trial;
    float speed;
    int32_t left;
    int32_t right;
  } cases[] = {
      {0, -1.2325230f, 17935, 18031},
      {11, -0.0085898f, 17999, 18096},
      {13, 0.0085902f, 18000, 18097},
      {24, 1.2414292f, 18064, 18162},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trial);
    EXPECT_NEAR(rx::speedFromShift(s[c.trial]), c.speed, 6e-8);  // the digits given
    const float scale = s[c.trial] + 1.0f;
    EXPECT_EQ(truncToInt(18000.0f * scale), c.left);
    EXPECT_EQ(truncToInt(18097.0f * scale), c.right);
  }
}

// Every tone scaled by 1.0036, the position on the second pilot: the largest
// trial, its speed and pilot entries, and the data decode at the shifted tones.
TEST(Doppler, ScaledBeaconAtTheSecondPilot) {
  const int64_t firstPilot = 12000;
  BeaconCodec codec = beaconAt(firstPilot, 1.0036);
  Stages s = coarse(codec);
  const rx::DopplerTrials trials = rx::buildDopplerTrials(codec, s.tables);
  s.acq.pilotStart[0] = slotWindow(firstPilot, 1);
  s.acq.pilotSuspect[0] = 0;
  rx::reconcileChannels(codec, s.tables, s.acq);
  float speed = -5.0f;
  EXPECT_EQ(rx::searchDoppler(codec, s.tables, s.acq, trials, &speed), 24);
  EXPECT_EQ(speed, 1.2414292f);
  EXPECT_EQ(codec.toneHz[0], 18064);
  EXPECT_EQ(codec.toneHz[1], 18162);
  EXPECT_EQ(codec.toneHz[2], 18194);
  EXPECT_FLOAT_EQ(s.tables.allTones[2], 18194.0f * 1.0036f);
  EXPECT_EQ(s.tables.allTones[0], 18064.0f);

  // The rest of the attempt measures the data at the shifted tones.
  unsigned char payload[64] = {};
  unsigned char failed = 7;
  rx::completeAttempt(codec, s.tables, s.acq, payload, failed);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(payload), 6), "654321");

  // A further attempt on this codec builds its trials around the new pilots.
  rx::AttemptTables next;
  ASSERT_TRUE(rx::buildAttemptTables(codec, next));
  const rx::DopplerTrials again = rx::buildDopplerTrials(codec, next);
  EXPECT_EQ(again[0][12], (18064.0f / 48000.0f) * 1920.0f);
}

TEST(Doppler, SilenceKeepsTheUnshiftedTrial) {
  BeaconCodec codec = receiverCodec(kRate, kModeStandard, {SampleVector::Zero(40320)});
  rx::prepareForDecoding(codec, 20);
  Stages s = coarse(codec);
  float speed = -5.0f;
  EXPECT_EQ(
      rx::searchDoppler(codec, s.tables, s.acq, rx::buildDopplerTrials(codec, s.tables), &speed),
      12);
  EXPECT_EQ(speed, 0.0f);
  EXPECT_EQ(codec.toneHz[0], 18000);
  EXPECT_EQ(codec.toneHz[1], 18097);
}

}  // namespace
}  // namespace tonebeacon

namespace tonebeacon {
namespace {

// The second pilot taken in the second copy of the recording: the windows
// of all symbols but the first would run past the end of the doubled
// buffer; they are read one recording length earlier, where the same
// samples lie.
TEST(SymbolWindows, PastTheEndAreReadOneRecordingEarlier) {
  const int64_t firstPilot = 30000;
  BeaconCodec codec = beaconAt(firstPilot);
  Stages s = coarse(codec);
  s.acq.pilotStart[0] = slotWindow(firstPilot, 1) + 40320.0f;
  s.acq.pilotSuspect[0] = 0;
  rx::reconcileChannels(codec, s.tables, s.acq);
  ASSERT_GT(s.acq.pilotStart[0] + 2 * kSlot + 1920, 2 * 40320) << "the case needs late windows";
  unsigned char payload[64] = {};
  unsigned char failed = 7;
  rx::completeAttempt(codec, s.tables, s.acq, payload, failed);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(payload), 6), "654321");
}

// Noise-free beacons: the floors of the tone groups come from leakage alone
// and differ a lot between tone pairs, yet no clear group is erased.
TEST(SymbolWindows, NoiseFreeBeaconHasNoErasuresAtAnyPhase) {
  for (int64_t firstPilot = 1000; firstPilot < 40320; firstPilot += 997) {
    SCOPED_TRACE("first pilot at " + std::to_string(firstPilot));
    BeaconCodec codec = beaconAt(firstPilot, 1.0, "123456");
    Stages s = coarse(codec);
    s.acq.pilotStart[0] = slotWindow(firstPilot, 1);
    rx::reconcileChannels(codec, s.tables, s.acq);
    ASSERT_TRUE(rx::checkDetection(codec, s.tables, s.acq));
    const SampleVector soft = rx::demodulateSymbols(codec, s.tables, s.acq);
    for (Eigen::Index i = 0; i < soft.size(); ++i) {
      ASSERT_TRUE(soft[i] == 0.0f || soft[i] == 1.0f) << "soft bit " << i << " = " << soft[i];
    }
  }
}

// Replaces data symbol `symbol` (and a little before it) by noise in both
// copies of a doubled 40320-sample recording.
void drownSymbol(SampleVector& channel, int64_t firstPilot, int symbol, std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 0.05f);
  const int64_t burst = firstPilot + (2 + symbol) * int64_t{kSlot};
  for (int64_t copy : {int64_t{0}, int64_t{40320}}) {
    for (int64_t t = burst - 100; t < burst + kSlot; ++t) channel[t + copy] = normal(rng);
  }
}

// A symbol drowned in noise among clear ones: both of its groups are erased
// (0.5 with one channel), the rest stay hard decisions.
TEST(SymbolWindows, WeakSymbolIsErased) {
  const int64_t firstPilot = 12000;
  BeaconCodec codec = beaconAt(firstPilot);
  std::mt19937 rng(testSeed() + 7);
  drownSymbol(codec.channels[0], firstPilot, 4, rng);
  Stages s = coarse(codec);
  s.acq.pilotStart[0] = slotWindow(firstPilot, 1);
  rx::reconcileChannels(codec, s.tables, s.acq);
  ASSERT_TRUE(rx::checkDetection(codec, s.tables, s.acq));
  const SampleVector soft = rx::demodulateSymbols(codec, s.tables, s.acq);
  for (Eigen::Index i = 0; i < soft.size(); ++i) {
    if (i / 6 == 4) {
      EXPECT_EQ(soft[i], 0.5f) << i;
    } else {
      EXPECT_TRUE(soft[i] == 0.0f || soft[i] == 1.0f) << i;
    }
  }
  unsigned char payload[64] = {};
  unsigned char failed = 7;
  rx::completeAttempt(codec, s.tables, s.acq, payload, failed);
  EXPECT_EQ(failed, 0) << "six erasures are corrected";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(payload), 6), "654321");
}

// Two channels, each carrying one loudspeaker: every row group is clear in
// channel 0 only and every column group in channel 1 only. Neither is erased
// by the channel that did not hear it. A symbol drowned in both channels is
// erased, with the value of the last weak channel (2/3 for channel 1).
TEST(SymbolWindows, GroupsClearInOneChannelAreKept) {
  const int64_t firstPilot = 12000;
  const int64_t n = 40320;
  const StereoBeacon b = synthesize(kRate, kModeStandard, 20, "654321");
  const int64_t period = b.left.size();
  const int64_t phase = ((kLead - firstPilot) % period + period) % period;
  BeaconCodec apart = receiverCodec(
      kRate, kModeStandard, {loopRecording(b.left, n, phase), loopRecording(b.right, n, phase)});
  rx::prepareForDecoding(apart, 20);
  std::mt19937 rng(testSeed() + 11);
  for (int k = 0; k < 2; ++k) drownSymbol(apart.channels[k], firstPilot, 4, rng);
  Stages s = coarse(apart);
  s.acq.pilotStart[0] = slotWindow(firstPilot, 1);
  s.acq.pilotStart[1] = slotWindow(firstPilot, 1);
  rx::reconcileChannels(apart, s.tables, s.acq);
  ASSERT_TRUE(rx::checkDetection(apart, s.tables, s.acq));
  const SampleVector soft = rx::demodulateSymbols(apart, s.tables, s.acq);
  for (Eigen::Index i = 0; i < soft.size(); ++i) {
    if (i / 6 == 4) {
      EXPECT_EQ(soft[i], (1.0f / 3.0f) * 2.0f) << i;
    } else {
      EXPECT_TRUE(soft[i] == 0.0f || soft[i] == 1.0f) << i << " = " << soft[i];
    }
  }
}

TEST(WindowStart, TruncatesAndKeepsTheWindowInside) {
  struct Case {
    float position;
    Eigen::Index expected;
  } cases[] = {
      {0.0f, 0},     {12.9f, 12},   {-0.5f, 0},   {-3000.0f, 0}, {900.0f, 900},
      {900.5f, 900}, {901.0f, 900}, {1e30f, 900}, {NAN, 0},      {-INFINITY, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    EXPECT_EQ(rx::windowStart(c.position, 1000, 100), c.expected);
  }
  EXPECT_EQ(rx::windowStart(5.0f, 100, 100), 0);
}

TEST(Guards, AttemptsThatCannotRunFailCleanly) {
  struct Case {
    const char* name;
    int32_t channelCount;
    Eigen::Index length;
  } cases[] = {
      {"NoChannel", 0, 80640}, {"FiveChannels", 5, 80640}, {"TooShort", 1, 3000}, {"Empty", 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BeaconCodec codec;
    constructCodec(codec, kModeStandard);
    codec.sampleRate = kRate;
    codec.channelCount = c.channelCount;
    for (SampleVector& ch : codec.channels) ch = SampleVector::Ones(c.length);
    codec.payloadBits = 20;
    codec.symbolSeconds = 0.04f;
    codec.guardSeconds = 0.02f;
    selectCodeProfile(codec);
    unsigned char payload[64];
    std::memset(payload, 0xEE, sizeof payload);
    unsigned char failed = 7;
    demodulateBeacon(codec, payload, &failed, true, nullptr);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(payload[0], 0);
    EXPECT_EQ(payload[5], 0);
    EXPECT_EQ(payload[6], 0xEE);
  }
}

TEST(Guards, ShorterChannelsAreCompletedWithZeros) {
  const SampleVector a = SampleVector::Ones(40320);
  BeaconCodec codec = receiverCodec(kRate, kModeStandard, {a, a.head(1000)});
  unsigned char payload[64] = {};
  unsigned char failed = 7;
  decodeBeacon(codec, payload, &failed, 20, false, nullptr);
  EXPECT_EQ(failed, 1);
  ASSERT_EQ(codec.channels[1].size(), 2 * 40320);
  EXPECT_EQ(codec.channels[1][999], 1.0f);
  EXPECT_EQ(codec.channels[1][1000], 0.0f);
  EXPECT_EQ(codec.channels[1][40320 + 999], 1.0f);
}

}  // namespace
}  // namespace tonebeacon
