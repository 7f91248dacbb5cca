// The two hot paths of the wire: reading a "fire" message and writing a "shot_result"
// broadcast of a ten-player match.

#include <benchmark/benchmark.h>

#include <string>

#include "protocol/messages.hpp"

namespace {

// Each iteration decodes the envelope and then its Data as a FireCommand. DoNotOptimize keeps the
// compiler from dropping the decoded result.
void BM_DecodeFire(benchmark::State& state) {
  const std::string msg =
      "{\"type\":\"fire\",\"data\":{\"match_id\":\"mat_3f2a9c1b7e5d4a6f8b0c2d1e\","
      "\"weapon\":\"missile\",\"angle\":47.25,\"power\":73.5}}\n";
  for (auto _ : state) {
    auto env = protocol::DecodeEnvelope(msg);
    auto fire = protocol::Decode<protocol::FireCommand>(env->Data);
    benchmark::DoNotOptimize(fire);
  }
}
BENCHMARK(BM_DecodeFire);

// Builds a ten-player ShotResult with long IDs ("plr_" plus 36 repeats of one letter), large seeds
// and crater coordinates with many fraction digits, so the encoder has wide numbers and long
// strings to write.
protocol::ShotResult tenPlayerShot() {
  protocol::ShotResult sr;
  gamecore::MatchState& s = sr.State;
  s.MatchID = "mat_3f2a9c1b7e5d4a6f8b0c2d1e";
  s.Seed = 1734242112345678901;
  s.TerrainSeed = 4611686018427387903;
  s.TankSeed = 123456789012345;
  s.PalmSeed = 987654321;
  for (int i = 0; i < 10; ++i) {
    std::string id = "plr_" + std::string(36, static_cast<char>('a' + i));
    s.Players.push_back({id, "Player " + std::to_string(i), 1000 + 17 * i});
    // x is i*(800/9)+112, so i=0 gives 112 and i=9 gives 912. The third value, 100-7i, runs from
    // 100 down to 37. Only i == 3 gets false for the last field.
    s.Tanks.push_back({id, i * (800.0 / 9) + 112.0, 560, 100 - 7 * i, i != 3});
  }
  s.Terrain = std::vector<gamecore::TerrainCrater>{
      {412.87340123, 560, 64}, {598.1, 560, 96}, {733.0625, 560, 140}};
  s.CurrentPlayerIndex = 4;
  s.Round = 1;
  s.TotalRounds = 3;
  s.Wind = -37;
  s.Status = "in_game";
  sr.Result.PlayerID = s.Players[3].ID;
  sr.Result.Weapon = "missile";
  sr.Result.Angle = 47.25;
  sr.Result.Power = 73.5;
  sr.Result.ImpactX = 733.0625;
  sr.Result.ImpactY = 560;
  // Damage goes to the players at index 4 and 5, paired with the IDs built above.
  sr.Result.Damage = {{s.Players[4].ID, 42}, {s.Players[5].ID, 7}};
  sr.Result.TerrainDelta = {{733.0625, 560, 140}};
  sr.Result.NextPlayerIndex = 4;
  return sr;
}

void BM_EncodeShotResult(benchmark::State& state) {
  const protocol::ShotResult sr = tenPlayerShot();
  size_t bytes = 0;
  for (auto _ : state) {
    // One call encodes the whole message, stamped with sequence 42 and the state's match id.
    auto text = protocol::EncodeMessage(protocol::TypeShotResult, sr, 42, sr.State.MatchID);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  // sr is const, so every iteration encodes the same bytes, and the counter reports the size of
  // one message.
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeShotResult);

// The same message by Wrap and EncodeEnvelope, as a broadcast that stamps the envelope.
void BM_WrapEncodeShotResult(benchmark::State& state) {
  const protocol::ShotResult sr = tenPlayerShot();
  for (auto _ : state) {
    // Wrap, then setting the stamp fields, then EncodeEnvelope, with the same type, sequence and
    // match id as BM_EncodeShotResult. The two results therefore compare the one-call path with
    // this stepwise one.
    auto env = protocol::Wrap(std::string(protocol::TypeShotResult), sr);
    env->Sequence = 42;
    env->MatchID = sr.State.MatchID;
    std::string text = protocol::EncodeEnvelope(*env);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WrapEncodeShotResult);

}  // namespace

BENCHMARK_MAIN();
