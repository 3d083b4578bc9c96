// rntune: audio formats by name through libsndfile, and resampling through libsamplerate.
#include "rntune_audio.h"

#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

namespace rn::rntune {
namespace {

// One row of the format table: the extension it is matched by, the libsndfile major format, and
// the subtype of a lossy format; 0 there means a PCM format whose subtype comes from --bits.
struct Type {
  std::string type;  // the extension, lower case
  int major;
  int lossy_subtype;  // 0: a PCM format that takes --bits
};

// The formats people use first, under the names they give them, then whatever else libsndfile
// writes under its own extension.
const std::vector<Type>& Types() {
  // The table is built once, on the first call, as a function-local static. The named rows go in
  // first, so a libsndfile format that shares one of their extensions is skipped and the row here
  // wins.
  static const std::vector<Type> types = [] {
    std::vector<Type> list = {
        {"wav", SF_FORMAT_WAV, 0},
        {"flac", SF_FORMAT_FLAC, 0},
        {"ogg", SF_FORMAT_OGG, SF_FORMAT_VORBIS},
        {"oga", SF_FORMAT_OGG, SF_FORMAT_VORBIS},
        {"opus", SF_FORMAT_OGG, SF_FORMAT_OPUS},
        {"mp3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III},
        {"aiff", SF_FORMAT_AIFF, 0},
        {"aif", SF_FORMAT_AIFF, 0},
        {"caf", SF_FORMAT_CAF, 0},
        {"au", SF_FORMAT_AU, 0},
        {"snd", SF_FORMAT_AU, 0},
        {"w64", SF_FORMAT_W64, 0},
        {"rf64", SF_FORMAT_RF64, 0},
        {"raw", SF_FORMAT_RAW, 0},
    };
    int count = 0;
    // If libsndfile gives no count, `count` stays 0 and only the named rows are tested below.
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count; ++i) {
      SF_FORMAT_INFO info{};
      info.format = i;
      if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) != 0 ||
          info.extension == nullptr)
        continue;
      const std::string extension = info.extension;
      if (std::any_of(list.begin(), list.end(), [&](const Type& t) { return t.type == extension; }))
        continue;
      // A format found only through libsndfile is masked to its major type and treated as PCM, so
      // --bits picks its subtype.
      list.push_back({extension, info.format & SF_FORMAT_TYPEMASK, 0});
    }
    // Only what this libsndfile can write as stereo (a build without Vorbis or LAME lacks some).
    std::vector<Type> writable;
    for (const Type& t : list) {
      SF_INFO check{};
      check.samplerate = 48000;
      check.channels = 2;
      // Each row is tested as stereo at 48000 Hz, with its lossy subtype or 16-bit PCM. A row that
      // fails is dropped, so it can neither be chosen nor listed, and the survivors keep the
      // table's order.
      check.format = t.major | (t.lossy_subtype != 0 ? t.lossy_subtype : SF_FORMAT_PCM_16);
      if (sf_format_check(&check)) writable.push_back(t);
    }
    return writable;
  }();
  return types;
}

std::string Lower(std::string text) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 0x7f.
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// kDefault falls through to "16", which matches the 16-bit PCM that ChooseAudioFormat picks when
// no --bits is given.
const char* BitsName(SampleBits bits) {
  switch (bits) {
    case SampleBits::k24:
      return "24";
    case SampleBits::kFloat:
      return "32f";
    default:
      return "16";
  }
}

}  // namespace

std::string WritableTypes() {
  std::string text;
  // The separator goes before every name but the first, for example "wav, flac, ogg".
  for (const Type& t : Types()) text += (text.empty() ? "" : ", ") + t.type;
  return text;
}

bool ParseSampleBits(const std::string& text, SampleBits* bits) {
  // The match is exact except that "32F" is also taken; on false, *bits is left as it was.
  if (text == "16")
    *bits = SampleBits::k16;
  else if (text == "24")
    *bits = SampleBits::k24;
  else if (text == "32f" || text == "32F")
    *bits = SampleBits::kFloat;
  else
    return false;
  return true;
}

std::string ChooseAudioFormat(const std::string& path, const std::string& type, SampleBits bits,
                              int rate, AudioFormat* format) {
  // A given --type wins over the extension; both are compared in lower case.
  std::string name = Lower(type);
  if (name.empty()) {
    // The last slash is found as well, so that a dot inside a directory name, as in "mix.v2/song",
    // is not read as an extension.
    const size_t slash = path.find_last_of('/'), dot = path.find_last_of('.');
    if (path == "-")
      return "standard output has no extension: give --type (such as --type flac or --type raw)";
    // Three cases are refused here: no dot at all, a dot only in a directory name, and a trailing
    // dot as in "song.".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot + 1 == path.size())
      return path +
             " has no extension to choose the format by: name it .wav, .flac, .ogg ... or give "
             "--type (" +
             WritableTypes() + ")";
    // For example, "Mix.FLAC" looks up "flac".
    name = Lower(path.substr(dot + 1));
  }
  const auto& types = Types();
  const auto found =
      std::find_if(types.begin(), types.end(), [&](const Type& t) { return t.type == name; });
  if (found == types.end())
    return (type.empty() ? "cannot write ." + name + " files" : "no format called '" + type + "'") +
           ": the formats are " + WritableTypes();
  format->type = found->type;
  format->lossy = found->lossy_subtype != 0;
  // Every field is set on each call, so an AudioFormat reused from an earlier call keeps nothing
  // stale.
  format->pcm16 = false;
  if (format->lossy) {
    if (bits != SampleBits::kDefault)
      return found->type + " is lossy and has no sample size: leave out --bits";
    format->sndfile_format = found->major | found->lossy_subtype;
    format->description = found->type;
  } else {
    // kDefault and k16 both give 16-bit PCM.
    const int subtype = bits == SampleBits::k24      ? SF_FORMAT_PCM_24
                        : bits == SampleBits::kFloat ? SF_FORMAT_FLOAT
                                                     : SF_FORMAT_PCM_16;
    format->sndfile_format = found->major | subtype;
    format->pcm16 = subtype == SF_FORMAT_PCM_16;
    // For example "flac 24-bit", "wav 32-bit float", or "wav 16-bit" when --bits is left out.
    format->description =
        found->type + " " +
        (bits == SampleBits::kFloat ? "32-bit float" : std::string(BitsName(bits)) + "-bit");
  }
  SF_INFO check{};
  check.samplerate = rate;
  check.channels = 2;
  check.format = format->sndfile_format;
  // Opus is tested first, by whether the rate divides 48000. For example, 44100 leaves 3900 and is
  // refused, while 12000 passes on to sf_format_check.
  if (found->lossy_subtype == SF_FORMAT_OPUS && 48000 % rate != 0)
    return "opus takes 8000, 12000, 16000, 24000 or 48000 Hz: give --rate 48000";
  // The whole format is checked as stereo at the requested rate, so a PCM subtype a container
  // cannot hold is caught here too.
  if (!sf_format_check(&check)) {
    if (format->lossy) return found->type + " cannot be written at " + std::to_string(rate) + " Hz";
    return found->type + " cannot hold " +
           (bits == SampleBits::kFloat ? std::string("float")
                                       : std::string(BitsName(bits)) + "-bit") +
           " samples at " + std::to_string(rate) + " Hz";
  }
  return "";
}

bool Resampler::Init(int from_rate, int to_rate, std::string* error) {
  // For example, 44100 to 48000 Hz gives a ratio of about 1.0884, which is kept for sizing buffers
  // and for limiting output in Process.
  ratio_ = double(to_rate) / double(from_rate);
  if (!src_is_valid_ratio(ratio_)) {
    *error = "cannot resample from " + std::to_string(from_rate) + " Hz to " +
             std::to_string(to_rate) + " Hz";
    return false;
  }
  int code = 0;
  // The converter handles two interleaved channels; on failure `code` holds libsamplerate's error
  // number for the message.
  state_ = src_new(SRC_SINC_BEST_QUALITY, 2, &code);
  if (state_ == nullptr) {
    *error = std::string("cannot resample: ") + src_strerror(code);
    return false;
  }
  return true;
}

Resampler::~Resampler() {
  // state_ is still null when Init was never called or src_new failed, so only a real state is
  // deleted.
  if (state_ != nullptr) src_delete(static_cast<SRC_STATE*>(state_));
}

bool Resampler::Process(const float* in, size_t frames, bool end, std::vector<float>* out,
                        std::string* error) {
  // A little more room than the ratio asks, for the filter's delay that the end drains.
  std::vector<float> buffer(2 * (size_t(double(frames) * ratio_) + 4096));
  SRC_DATA data{};
  // libsamplerate takes no null input, not even for no frames: the end would drain nothing.
  static const float kNothing[2] = {};
  data.data_in = in != nullptr ? in : kNothing;
  data.input_frames = long(frames);
  data.src_ratio = ratio_;
  // With end_of_input set, libsamplerate flushes the filter's tail within this same call.
  data.end_of_input = end ? 1 : 0;
  // The output buffer can fill before all input is used, so each pass feeds in what is left until
  // the input is used up.
  for (;;) {
    data.data_out = buffer.data();
    // Buffer sizes are counted in stereo frames, two floats each.
    data.output_frames = long(buffer.size() / 2);
    if (const int code = src_process(static_cast<SRC_STATE*>(state_), &data); code != 0) {
      *error = std::string("cannot resample: ") + src_strerror(code);
      return false;
    }
    // No more frames than the rate asks for the input so far: the filter's drain at the end may
    // round up by one.
    in_frames_ += uint64_t(data.input_frames_used);
    // The counts run across calls. For example, after 44100 input frames at a ratio of
    // 48000/44100, `most` is 48000; if 48000 frames are already out and the drain yields one more,
    // `keep` is 0.
    const uint64_t most = uint64_t(std::llround(double(in_frames_) * ratio_));
    const uint64_t keep = std::min<uint64_t>(uint64_t(data.output_frames_gen),
                                             most > out_frames_ ? most - out_frames_ : 0);
    out_frames_ += keep;
    out->insert(out->end(), buffer.begin(), buffer.begin() + ptrdiff_t(2 * keep));
    // The input pointer advances by two floats per frame used.
    data.data_in += 2 * data.input_frames_used;
    data.input_frames -= data.input_frames_used;
    // Done when the input is used up and, at the end, nothing more comes out.
    if (data.input_frames == 0 && (!end || data.output_frames_gen == 0)) return true;
  }
}

}  // namespace rn::rntune
