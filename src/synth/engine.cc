// The synthesizer engine: MIDI dispatch, voice allocation and stealing, channel strips and the
// master bus.
#include "synth/engine.h"

#include <algorithm>
#include <cmath>

#include "synth/channel_strip.h"

namespace rn::synth {
namespace {

constexpr int kTotalSlots = Engine::kVoices + Engine::kFadeSlots;
// A channel keeps running its strip this long after its last voice, for the chorus tail.
constexpr int kTailBlocks = static_cast<int>(0.3f * kSampleRate / kBlockFrames);
}  // namespace

struct Engine::Channel {
  ChannelContext ctx;
  // Where the controllers and the pitch bend are going; ctx follows them smoothly.
  float target_controllers[kControllers] = {};
  float target_bend = 0;
  bool settled = false;  // every controller and the bend at its target: nothing to smooth
  const uint8_t* patch = nullptr;
  float last_pitch = -1;
  // Extended slots of the current patch that the engine reads every block, taken when the
  // program changes rather than searched for among its entries each block.
  float lfo_sync[2] = {};
  float bend_range = 0;
  Lfo free_lfo[2];
  Noise noise;
  ChannelStrip strip;
  int tail = 0;
  bool sounding = false;  // a voice rendered into buf this block
  float buf_l[kBlockFrames] = {}, buf_r[kBlockFrames] = {};
};

struct Engine::Bus {
  float left[kBlockFrames], right[kBlockFrames];
  float reverb[kBlockFrames];
  float delay_l[kBlockFrames], delay_r[kBlockFrames];
};

// Set-up work, once per tune or less: built for size, the render loop for speed.
[[gnu::cold]] Engine::Engine()
    // (A new-expression here rather than make_unique, whose copy would be built for speed.)
    : channels_(new Channel[kChannels]()),
      voices_(std::make_unique<Voice[]>(kTotalSlots)),
      bus_(std::make_unique<Bus>()) {
  BlepTable::Get();  // built here, never on the first note
  Reset(nullptr, nullptr, 0);
}

Engine::~Engine() = default;

const uint8_t* Engine::PatchFor(uint32_t program) const {
  return source_ ? source_->Patch(program) : nullptr;
}

// Set-up work, once per tune or less: built for size, the render loop for speed.
[[gnu::cold]] void Engine::Reset(const TuneSource* source, const uint8_t* globals, uint32_t size) {
  DenormalGuard guard;
  source_ = source;
  for (int i = 0; i < kGlobalSlots; ++i)
    globals_[i] = (globals && static_cast<uint32_t>(i) < size) ? globals[i] : 0;
  for (int i = 0; i < kTotalSlots; ++i) voices_[i] = Voice{};
  sounding_slots_[0] = sounding_slots_[1] = 0;
  singer_.Reset();
  note_counter_ = 0;
  seed_ = 0x2545F491u;
  for (int c = 0; c < kChannels; ++c) {
    Channel& ch = channels_[c];
    for (int k = 0; k < kControllers; ++k)
      ch.ctx.controllers[k] = ch.target_controllers[k] = cc::kInitial[k];
    ch.ctx.bend = ch.target_bend = 0;
    ch.settled = false;
    ch.ctx.free_lfo[0] = ch.ctx.free_lfo[1] = 0;
    SetChannelPatch(ch, PatchFor(0));
    ch.last_pitch = -1;
    ch.free_lfo[0] = ch.free_lfo[1] = Lfo{};
    ch.noise.Seed(0x1234567u + static_cast<uint32_t>(c) * 7919u);
    ch.strip.Reset();
    ch.tail = 0;
    ch.sounding = false;
  }
  if (source_) singer_.SelectText(source_->Text(0));

  quarter_seconds_ = static_cast<float>(tune::kDefaultTempo) * 1e-6f;
  for (int c = 0; c < kChannels; ++c) channels_[c].ctx.quarter_seconds = quarter_seconds_;
  delay_.Configure(globals_, quarter_seconds_);
  delay_.Clear();
  reverb_.Configure(globals_);
  reverb_.Clear();
  compressor_.Clear();
  limiter_.Clear();
  master_gain_ =
      DbToGain(MasterGainDb(globals_[g::kMasterAttenuation], globals_[g::kMasterBoost]));
  low_cut_on_ = globals_[g::kMasterLowCut] > 0;
  high_cut_on_ = globals_[g::kMasterHighCut] > 0;
  for (int s = 0; s < 2; ++s) {
    low_cut_[s] = Biquad{};
    high_cut_[s] = Biquad{};
    if (low_cut_on_) low_cut_[s].SetHighPass(MasterLowCutHz(globals_[g::kMasterLowCut]), 0.707f);
    if (high_cut_on_)
      high_cut_[s].SetLowPass(MasterHighCutHz(globals_[g::kMasterHighCut]), 0.707f);
  }
}

// At each tempo event: rare, built for size.
[[gnu::cold]] void Engine::SetTempo(uint32_t us_per_quarter) {
  if (us_per_quarter == 0) return;
  quarter_seconds_ = static_cast<float>(us_per_quarter) * 1e-6f;
  for (int c = 0; c < kChannels; ++c) channels_[c].ctx.quarter_seconds = quarter_seconds_;
  delay_.SetTempo(quarter_seconds_);
}

// ---- MIDI ----

// Once per event at most, against thousands of frames rendered: built for size.
[[gnu::cold]] void Engine::Midi(const uint8_t* bytes, uint32_t size) {
  uint32_t i = 0;
  int status = 0;
  while (i < size) {
    const uint8_t b = bytes[i];
    if (b == kStreamEnd) return;
    if (b >= 0x80) {
      // System bytes carry nothing for the synthesizer and cancel running status.
      status = b < 0xF0 ? b : 0;
      ++i;
      continue;
    }
    if (status == 0) {
      ++i;
      continue;
    }
    const int type = status & 0xF0;
    const int channel = status & 0x0F;
    const int needed = (type == 0xC0 || type == 0xD0) ? 1 : 2;
    if (i + needed > size) return;
    const uint8_t d0 = bytes[i];
    const uint8_t d1 = needed == 2 ? bytes[i + 1] : 0;
    if (d1 >= 0x80) {  // a status byte where data belongs: drop the broken message
      ++i;
      continue;
    }
    i += needed;
    switch (type) {
      case 0x80:
        NoteOff(channel, d0);
        break;
      case 0x90:
        NoteOn(channel, d0, d1);
        break;
      case 0xB0:
        Controller(channel, d0, d1);
        break;
      case 0xC0:
        ProgramChange(channel, d0);
        break;
      case 0xE0:
        PitchBend(channel, d0 | (d1 << 7));
        break;
      default:  // aftertouch leaves the sound as it is
        break;
    }
  }
}

// At a program change: built for size.
[[gnu::cold]] void Engine::SetChannelPatch(Channel& ch, const uint8_t* patch) {
  ch.patch = patch;
  if (!patch) return;
  ch.lfo_sync[0] = PatchSlot(patch, p::kLfo1Sync);
  ch.lfo_sync[1] = PatchSlot(patch, p::kLfo2Sync);
  ch.bend_range = PatchSlot(patch, p::kBendRange);
}

void Engine::ProgramChange(int channel, int program) {
  if (channel < 0 || channel >= kChannels) return;
  // Sounding notes keep the record they started with; only new notes take the new patch.
  SetChannelPatch(channels_[channel], PatchFor(static_cast<uint32_t>(program)));
}

void Engine::Controller(int channel, int controller, int value) {
  if (channel < 0 || channel >= kChannels || controller < 1 || controller > kControllers) return;
  value = std::clamp(value, 0, 127);
  Channel& ch = channels_[channel];
  if (channel == kSpeechChannelIndex && controller - 1 == tune::kSpeechControllerIndex) {
    if (value < tune::kSpeechSelectLimit && source_)
      singer_.SelectText(source_->Text(static_cast<uint32_t>(value)));
    return;
  }
  // The channel's controllers glide there from the next frame on (see SmoothControls).
  ch.target_controllers[controller - 1] = static_cast<float>(value);
  ch.settled = false;
}

void Engine::PitchBend(int channel, int value) {
  if (channel < 0 || channel >= kChannels) return;
  // 8,192 is the centre; the bend reaches -1 and just under +1 of the patch's range.
  channels_[channel].target_bend =
      static_cast<float>(std::clamp(value, 0, 16383) - 8192) * (1.0f / 8192.0f);
  channels_[channel].settled = false;
}

void Engine::SmoothControls(Channel& ch, float k) {
  if (ch.settled) return;
  // A one-pole glide of a few milliseconds, a step per block; the voices ramp their settings
  // across each block, so a controller sweep moves smoothly instead of in steps.
  bool settled = true;
  for (int c = 0; c < kControllers; ++c) {
    float& value = ch.ctx.controllers[c];
    const float target = ch.target_controllers[c];
    if (value == target) continue;
    value += (target - value) * k;
    if (std::fabs(target - value) < 0.01f) value = target;
    settled = settled && value == target;
  }
  if (ch.ctx.bend != ch.target_bend) {
    ch.ctx.bend += (ch.target_bend - ch.ctx.bend) * k;
    if (std::fabs(ch.target_bend - ch.ctx.bend) < 1e-5f) ch.ctx.bend = ch.target_bend;
  }
  ch.settled = settled && ch.ctx.bend == ch.target_bend;
}

void Engine::NoteOff(int channel, int note) {
  if (channel < 0 || channel >= kChannels) return;
  if (channel == kSpeechChannelIndex) {
    singer_.NoteOff(note);
    return;
  }
  for (int i = 0; i < kTotalSlots; ++i) {
    Voice& v = voices_[i];
    if (v.active() && !v.released() && v.channel() == channel && v.note() == note) v.Release();
  }
}

// Once a note (from NoteOn, itself built for size).
[[gnu::cold]] Voice* Engine::AllocateVoice() {
  int live = 0;
  Voice* free_slot = nullptr;
  Voice* victim = nullptr;
  bool victim_released = false;
  Voice* quietest_fading = nullptr;
  for (int i = 0; i < kTotalSlots; ++i) {
    Voice& v = voices_[i];
    if (!v.active()) {
      if (!free_slot) free_slot = &v;
      continue;
    }
    if (v.killed()) {
      if (!quietest_fading || v.loudness() < quietest_fading->loudness()) quietest_fading = &v;
      continue;
    }
    ++live;
    // Released voices go first (quietest first), then the oldest held one.
    const bool better =
        !victim || (v.released() && !victim_released) ||
        (v.released() == victim_released &&
         (v.released() ? v.loudness() < victim->loudness() : v.order() < victim->order()));
    if (better) {
      victim = &v;
      victim_released = v.released();
    }
  }
  if (live >= kVoices && victim) victim->Kill();
  if (free_slot) return free_slot;
  // Every slot is busy with fading voices: the quietest one gives way at once.
  return quietest_fading ? quietest_fading : victim;
}

// Once a note, not once a frame: built for size, like the set-up code.
[[gnu::cold]] void Engine::NoteOn(int channel, int note, int velocity) {
  if (channel < 0 || channel >= kChannels || note < 0 || note > 127) return;
  if (velocity <= 0) {
    NoteOff(channel, note);
    return;
  }
  velocity = std::min(velocity, 127);
  Channel& ch = channels_[channel];
  const uint8_t* patch = ch.patch;
  if (!patch) return;
  ++note_counter_;
  seed_ = seed_ * 1664525u + 1013904223u;

  if (channel == kSpeechChannelIndex) {
    const float from = singer_.active() ? singer_.pitch() : ch.last_pitch;
    singer_.NoteOn(patch, note, velocity,
                   patch[p::kGlideMode] >= 64 && !singer_.active() ? -1.0f : from);
    ch.last_pitch = static_cast<float>(note);
    return;
  }

  const int poly = patch[p::kPolyphony];
  const int limit = poly == 0 ? 16 : std::min(poly, kVoices);
  bool other_held = false;
  Voice* mono = nullptr;
  int count = 0;
  Voice* oldest = nullptr;
  for (int i = 0; i < kTotalSlots; ++i) {
    Voice& v = voices_[i];
    if (!v.active() || v.killed() || v.channel() != channel) continue;
    if (!v.released()) other_held = true;
    if (v.patch() != patch) continue;
    if (limit == 1) {
      if (!mono || v.order() > mono->order()) mono = &v;
      continue;
    }
    // The same key struck again lets its previous voice ring out in its own release.
    if (v.note() == note && !v.released()) v.Release();
    ++count;
    const bool better = !oldest || (v.released() && !oldest->released()) ||
                        (v.released() == oldest->released() && v.order() < oldest->order());
    if (better) oldest = &v;
  }
  if (mono) {
    for (int i = 0; i < kTotalSlots; ++i) {
      Voice& v = voices_[i];
      if (&v != mono && v.active() && !v.killed() && v.channel() == channel && v.patch() == patch)
        v.Kill();
    }
    mono->Legato(note, velocity, note_counter_);
    ch.last_pitch = static_cast<float>(note);
    return;
  }
  if (count >= limit && oldest) oldest->Kill();
  // A choke group cuts the sounding notes of its group on every channel (an open hat by the
  // closed one).
  const int choke = static_cast<int>(PatchSlot(patch, p::kChokeGroup));
  if (choke > 0) {
    for (int i = 0; i < kTotalSlots; ++i) {
      Voice& v = voices_[i];
      if (v.active() && !v.killed() && v.choke_group() == choke) v.Kill();
    }
  }

  Voice* v = AllocateVoice();
  if (!v) return;
  Voice::NoteStart start;
  start.patch = patch;
  start.context = &ch.ctx;
  start.channel = channel;
  start.note = note;
  start.velocity = velocity;
  const bool legato_only = patch[p::kGlideMode] >= 64;
  start.glide_from = (legato_only && !other_held) ? -1.0f : ch.last_pitch;
  start.seed = seed_ ^ (static_cast<uint32_t>(note) << 16);
  start.order = note_counter_;
  v->Start(start);
  const int slot = static_cast<int>(v - voices_.get());
  sounding_slots_[slot >> 6] |= uint64_t{1} << (slot & 63);
  ch.last_pitch = static_cast<float>(note);
}

int Engine::ActiveVoices() const {
  int n = singer_.active() ? 1 : 0;
  for (int i = 0; i < kTotalSlots; ++i)
    if (voices_[i].active()) ++n;
  return n;
}

// ---- Rendering ----

void Engine::Render(float* out, uint32_t frames) {
  DenormalGuard guard;
  while (frames > 0) {
    const int n = static_cast<int>(std::min<uint32_t>(frames, kBlockFrames));
    RenderBlock(out, n);
    out += 2 * n;
    frames -= static_cast<uint32_t>(n);
  }
}

void Engine::Render(int16_t* out, uint32_t frames) {
  float block[2 * kBlockFrames];
  DenormalGuard guard;
  while (frames > 0) {
    const int n = static_cast<int>(std::min<uint32_t>(frames, kBlockFrames));
    RenderBlock(block, n);
    for (int i = 0; i < 2 * n; ++i) out[i] = static_cast<int16_t>(std::lrint(block[i] * 32767.0f));
    out += 2 * n;
    frames -= static_cast<uint32_t>(n);
  }
}

[[gnu::cold]] void Engine::SetMixTap(MixTap* tap, uint16_t audible) {
  tap_ = tap;
  audible_ = audible;
  mixing_ = tap != nullptr || audible != 0xFFFF;
  if (mixing_ && !share_) share_ = std::make_unique<Bus>();
}

void Engine::ProcessChannel(int index, int n) {
  Channel& ch = channels_[index];
  // While a mixing tool listens, the strip adds into a share of its own first.
  Bus& bus = mixing_ ? *share_ : *bus_;
  if (mixing_) {
    for (float* lane : {bus.left, bus.right, bus.reverb, bus.delay_l, bus.delay_r})
      std::fill(lane, lane + n, 0.0f);
  }
  const StripBus to{bus.left, bus.right, bus.reverb, bus.delay_l, bus.delay_r};
  ch.strip.End(ch.buf_l, ch.buf_r, n, ch.ctx.controllers, index != kSpeechChannelIndex, to);
  if (mixing_) AddShare(index, n);
}

// While a mixing tool listens (not while the disc plays): built for size.
[[gnu::cold]] void Engine::AddShare(int index, int n) {
  if ((audible_ >> index & 1) == 0) return;
  const Bus& share = *share_;
  if (tap_) tap_->ChannelOut(index, share.left, share.right, n);
  Bus& mix = *bus_;
  for (int i = 0; i < n; ++i) {
    mix.left[i] += share.left[i];
    mix.right[i] += share.right[i];
    mix.reverb[i] += share.reverb[i];
    mix.delay_l[i] += share.delay_l[i];
    mix.delay_r[i] += share.delay_r[i];
  }
}

void Engine::RenderBlock(float* out, int n) {
  Bus& bus = *bus_;
  std::fill(bus.left, bus.left + n, 0.0f);
  std::fill(bus.right, bus.right + n, 0.0f);
  std::fill(bus.reverb, bus.reverb + n, 0.0f);
  std::fill(bus.delay_l, bus.delay_l + n, 0.0f);
  std::fill(bus.delay_r, bus.delay_r + n, 0.0f);
  const float dt = static_cast<float>(n) / kSampleRateF;
  if (tap_) tap_->BeginBlock(n);
  const float smooth = SmoothingStep(n);  // the controllers' glide this block

  for (int c = 0; c < kChannels; ++c) {
    Channel& ch = channels_[c];
    ch.sounding = false;
    SmoothControls(ch, smooth);
    // Free-running LFOs of the channel's patch, shared by all its voices; they run on while the
    // channel is silent, so a note always meets them where time has moved them.
    if (ch.patch) {
      for (int k = 0; k < 2; ++k) {
        const int base = k == 0 ? p::kLfo1 : p::kLfo2;
        if (ch.patch[base + p::kLfoMode] < 64) continue;
        const float beats = SyncBeats(ch.lfo_sync[k]);
        const float hz = beats > 0 ? 1.0f / (beats * ch.ctx.quarter_seconds)
                                   : LfoHz(ch.patch[base + p::kLfoRate]);
        ch.free_lfo[k].Advance(hz * dt, &ch.noise);
        ch.ctx.free_lfo[k] = ch.free_lfo[k].Value(std::min<int>(4, ch.patch[base + p::kLfoWave]));
      }
    }
  }
  // The voices render together, adding into their channels in slot order.
  Voice* active[kTotalSlots];
  const ChannelContext* contexts[kTotalSlots];
  float* lefts[kTotalSlots];
  float* rights[kTotalSlots];
  int count = 0;
  int slots[kTotalSlots];
  for (int word = 0; word < 2; ++word) {
    for (uint64_t bits = sounding_slots_[word]; bits != 0; bits &= bits - 1)
      slots[count++] = word * 64 + __builtin_ctzll(bits);
  }
  for (int k = 0; k < count; ++k) {
    Voice& v = voices_[slots[k]];
    Channel& ch = channels_[v.channel()];
    if (!ch.sounding) {
      std::fill(ch.buf_l, ch.buf_l + n, 0.0f);
      std::fill(ch.buf_r, ch.buf_r + n, 0.0f);
      ch.sounding = true;
    }
    active[k] = &v;
    contexts[k] = &ch.ctx;
    lefts[k] = ch.buf_l;
    rights[k] = ch.buf_r;
  }
  Voice::RenderMany(active, contexts, lefts, rights, count, n);
  for (int k = 0; k < count; ++k) {
    if (!active[k]->active())
      sounding_slots_[slots[k] >> 6] &= ~(uint64_t{1} << (slots[k] & 63));
  }
  if (singer_.active()) {
    Channel& ch = channels_[kSpeechChannelIndex];
    if (!ch.sounding) {
      std::fill(ch.buf_l, ch.buf_l + n, 0.0f);
      std::fill(ch.buf_r, ch.buf_r + n, 0.0f);
      ch.sounding = true;
    }
    if (ch.patch) singer_.PitchBend(ch.ctx.bend * ch.bend_range);
    singer_.Render(ch.ctx, ch.buf_l, ch.buf_r, n);
  }
  // Ducking follows the loudest voice of the source channel as this block leaves it; the levels
  // are gathered only while some strip listens.
  bool ducking = false;
  for (int c = 0; c < kChannels; ++c) {
    channels_[c].strip.SetPatch(channels_[c].patch);
    ducking = ducking || channels_[c].strip.ducking();
  }
  if (ducking) {
    float level[kChannels] = {};
    for (int i = 0; i < kTotalSlots; ++i) {
      const Voice& v = voices_[i];
      if (v.active()) level[v.channel()] = std::max(level[v.channel()], v.loudness());
    }
    // Channel 16 sounds through the singer, whose envelope ducks the strips that listen to it.
    level[kSpeechChannelIndex] = std::max(level[kSpeechChannelIndex], singer_.loudness());
    for (int c = 0; c < kChannels; ++c) {
      ChannelStrip& strip = channels_[c].strip;
      if (strip.ducking())
        strip.FollowDuck(strip.duck_source() >= 0 ? level[strip.duck_source()] : 0.0f, n);
    }
  }
  // The strips in three steps: the channels' filter chains run side by side.
  StripChain chains[kChannels];
  int strips[kChannels];
  int strip_count = 0;
  for (int c = 0; c < kChannels; ++c) {
    Channel& ch = channels_[c];
    if (ch.sounding) {
      ch.tail = kTailBlocks;
    } else if (ch.tail > 0) {
      --ch.tail;
      std::fill(ch.buf_l, ch.buf_l + n, 0.0f);
      std::fill(ch.buf_r, ch.buf_r + n, 0.0f);
    } else {
      continue;
    }
    ch.strip.Begin(ch.buf_l, ch.buf_r, n, ch.ctx.controllers, &chains[strip_count]);
    strips[strip_count++] = c;
  }
  RunStripChains(chains, strip_count, n);
  for (int k = 0; k < strip_count; ++k) ProcessChannel(strips[k], n);

  // The effects add into the bus, or into a share of their own while a mixing tool listens.
  float* fx_l = bus.left;
  float* fx_r = bus.right;
  if (tap_) {
    fx_l = share_->left;
    fx_r = share_->right;
    std::fill(fx_l, fx_l + n, 0.0f);
    std::fill(fx_r, fx_r + n, 0.0f);
  }
  if (delay_.enabled()) delay_.Process(bus.delay_l, bus.delay_r, fx_l, fx_r, bus.reverb, n);
  if (reverb_.enabled()) reverb_.Process(bus.reverb, fx_l, fx_r, n);
  if (tap_) {
    tap_->EffectsOut(fx_l, fx_r, n);
    for (int i = 0; i < n; ++i) {
      bus.left[i] += fx_l[i];
      bus.right[i] += fx_r[i];
    }
  }
  // The master's cuts pass silence through untouched once their states are at zero: both have
  // b0 > 0, so their output stays +0 (only the sign of a zero state could differ, which no later
  // non-zero value can see).
  const bool silent = AllZero(bus.left, n) && AllZero(bus.right, n);
  auto at_rest = [](const Biquad* f) {
    return f[0].z1 == 0.0f && f[0].z2 == 0.0f && f[1].z1 == 0.0f && f[1].z2 == 0.0f;
  };
  // Still silent after the cuts when they were off or passed it through.
  const bool cuts_pass =
      (!low_cut_on_ || at_rest(low_cut_)) && (!high_cut_on_ || at_rest(high_cut_));
  if (low_cut_on_ && !(silent && at_rest(low_cut_))) {
    for (int i = 0; i < n; ++i) {
      bus.left[i] = low_cut_[0].Process(bus.left[i]);
      bus.right[i] = low_cut_[1].Process(bus.right[i]);
    }
  }
  if (high_cut_on_ && !(silent && at_rest(high_cut_))) {
    for (int i = 0; i < n; ++i) {
      bus.left[i] = high_cut_[0].Process(bus.left[i]);
      bus.right[i] = high_cut_[1].Process(bus.right[i]);
    }
  }
  // (A zero times the gain, which is never negative, is the zero it was.)
  if (!(silent && cuts_pass)) {
    for (int i = 0; i < n; ++i) {
      bus.left[i] *= master_gain_;
      bus.right[i] *= master_gain_;
    }
  }
  if (globals_[g::kCompThreshold] > 0) {
    compressor_.Process(bus.left, bus.right, n, CompThresholdDb(globals_[g::kCompThreshold]),
                        CompRatio(globals_[g::kCompRatio]),
                        MasterCompAttackSeconds(globals_[g::kCompAttack]),
                        MasterCompReleaseSeconds(globals_[g::kCompRelease]),
                        MasterCompMakeupDb(globals_[g::kCompMakeup]));
  }
  for (int i = 0; i < n; ++i) {
    out[2 * i] = bus.left[i];
    out[2 * i + 1] = bus.right[i];
  }
  limiter_.Process(out, n);
}

}  // namespace rn::synth
