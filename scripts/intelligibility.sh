#!/usr/bin/env bash
# How well can a speech recognizer understand the singer? Sings 24 four-digit strings and 24
# short English phrases with the real engine (a tune block per phrase, rendered by
# `rntune render`) in a male and a female setting, speaks the same phrases with espeak-ng, lets
# pocketsphinx (en-us model) transcribe all of them with the same settings, and prints the share
# of words it got right for each, side by side.
#
#   scripts/intelligibility.sh [--syllable "0.25 0.3 0.4"] [--voices "male female"] [--no-espeak]
#                              [--set a|b] [--sing "ARGS"] [--build DIR] [--keep DIR]
#   scripts/intelligibility.sh --tune N [--mix] [--build DIR] [--keep DIR]
#   scripts/intelligibility.sh --stem STEM.wav --lyrics LYRICS.txt [--keep DIR]
#
# The second and third forms measure a sung line of a tune instead: the singer's stem (channel 16
# of `rntune render --stems`; --tune N renders tunes/tuneN.rtune and takes tunes/tuneN.lyrics),
# cut into phrases at its pauses, against espeak-ng's male and female voices speaking the lyrics
# (a text file of the words in the order they are sung, a line a phrase). All are transcribed
# with the same grammar, any sequence of the lyrics' words, and the whole transcript is aligned
# with the whole lyrics. With --tune the stem is measured a second time with its held notes cut
# to speech length (each note over 0.4 s keeps its first 0.25 s and its last 0.1 s): the
# recognizer, made for speech, hears a held vowel as extra words or as none.
#
# --mix (with --tune) also measures the words in the band: the full mix, cut into the same
# phrases as the singer's notes (a pause of 0.3 s or more between notes ends a phrase), and a
# control, espeak-ng speaking each line of the lyrics at the start of its phrase over the band
# alone (the tune rendered with channel 16 muted), each line at the singer's level in the mix
# there (the RMS of the mix less the band over the phrase). Each is cut to its own words and all
# are transcribed alike; the mix is measured a second time with its held notes cut as above
# ("singer in the mix, cut"). The lines of the lyrics are grouped into the phrases of notes (whole
# lines, as many as come nearest to a phrase's notes by their syllables).
#
# --set b sings another 48 phrases (other digit strings and sentences), a second sample of the same
# voice: a change that helps on one set and not on the other is noise. --sing passes options to
# tools/sing_phrase (say "--formant 80"); --voices and --no-espeak measure only the singer's
# settings named (espeak-ng's figures do not change between runs).
#
# The recognizer reads 16 kHz mono, knows how many words a phrase has and chooses each among the
# words of the test (a JSGF grammar of word slots): a word is heard right or mistaken for
# another word of the test. (With a free word loop or the full en-us language model it hears
# espeak-ng itself mostly as strings of short words.) Word accuracy is (words - substitutions -
# deletions - insertions) / words, from a word-level alignment.
# Needs espeak-ng, pocketsphinx, pocketsphinx-en-us and sox (scripts/install-deps.sh).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
syllables="0.25 0.3 0.4"
keep=""
stem=""
lyrics=""
tune=""
mix=0
voices="male female"
espeak=1
set=a
sing_args=""
while (($#)); do
  case "$1" in
    --syllable) syllables="$2"; shift 2 ;;
    --stem) stem="$2"; shift 2 ;;
    --lyrics) lyrics="$2"; shift 2 ;;
    --tune) tune="$2"; shift 2 ;;
    --mix) mix=1; shift ;;
    --voices) voices="$2"; shift 2 ;;
    --no-espeak) espeak=0; shift ;;
    --set) set="$2"; shift 2 ;;
    --sing) sing_args="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --keep) keep="$2"; shift 2 ;;
    *) echo "usage: $0 [--syllable \"S ...\"] [--voices \"male female\"] [--no-espeak] [--set a|b]" >&2
       echo "          [--sing \"ARGS\"] [--build DIR] [--keep DIR]" >&2
       echo "       $0 --tune N [--mix] | --stem STEM.wav --lyrics LYRICS.txt [--build DIR] [--keep DIR]" >&2
       exit 2 ;;
  esac
done

model=/usr/share/pocketsphinx/model/en-us
for tool in espeak-ng pocketsphinx_batch sox; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing (scripts/install-deps.sh)" >&2; exit 2; }
done
[ -d "$model/en-us" ] || { echo "$0: no en-us model in $model (pocketsphinx-en-us)" >&2; exit 2; }

if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j2 --target rntune sing_phrase >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Word accuracy of a transcript against a reference, from a Levenshtein alignment of words:
# (words - substitutions - deletions - insertions) / words. Reads "WORDS (ID SCORE)" lines.
align_awk='
  function align(ref, hyp,   r, h, nr, nh, i, j, d, c) {
    nr = split(ref, r, " "); nh = split(hyp, h, " ")
    for (i = 0; i <= nr; i++) d[i, 0] = i
    for (j = 0; j <= nh; j++) d[0, j] = j
    for (i = 1; i <= nr; i++)
      for (j = 1; j <= nh; j++) {
        c = d[i - 1, j - 1] + (r[i] != h[j])
        if (d[i - 1, j] + 1 < c) c = d[i - 1, j] + 1
        if (d[i, j - 1] + 1 < c) c = d[i, j - 1] + 1
        d[i, j] = c
      }
    return d[nr, nh]
  }'

if [ -n "$tune" ]; then
  lyrics="$root/tunes/tune$tune.lyrics"
  [ -f "$lyrics" ] || { echo "$0: no lyrics in $lyrics" >&2; exit 2; }
  if ((mix)); then
    "$build/tools/rntune" render "$root/tunes/tune$tune.rtune" --stems "$work/stems" -b 32f \
      -o "$work/mix.wav" >/dev/null
    "$build/tools/rntune" render "$root/tunes/tune$tune.rtune" --mute 16 -b 32f -o "$work/band.wav" >/dev/null
  else
    "$build/tools/rntune" render "$root/tunes/tune$tune.rtune" --stems "$work/stems" >/dev/null
  fi
  # Channel 16's stem, named after the channel: 16-NAME.wav (16.wav when it has no name).
  stem=$(find "$work/stems" -maxdepth 1 \( -name '16.wav' -o -name '16-*.wav' \) | head -n 1)
  [ -n "$stem" ] || { echo "$0: tune $tune has no stem for channel 16" >&2; exit 2; }
  # The singer's notes (channel 16: note-on 9F, note-off 8F or 9F with velocity 0, running
  # status) from the tune's moments, as "on off" in seconds.
  "$build/tools/rntune" dump "$root/tunes/tune$tune.rtune" | awk '
    function close_note(t) { if (start >= 0) printf "%.4f %.4f\n", start / 44100, t / 44100; start = -1 }
    function hex(h) { return index("0123456789abcdef", substr(h, 1, 1)) * 16 + index("0123456789abcdef", substr(h, 2, 1)) - 17 }
    BEGIN { start = -1 }
    {
      frame = $1
      for (i = 2; i <= NF; i++) {
        b = hex($i)
        if (b == 253) break
        if (b >= 128) { status = b; got = 0; need = (b >= 192 && b < 224) ? 1 : 2; continue }
        data[++got] = b
        if (got < need) continue
        got = 0
        # A note-off ends the note only when it is that note'"'"'s (the singer ignores others).
        if (status == 159 && data[2] > 0) { close_note(frame); start = frame; playing = data[1] }
        else if ((status == 143 || status == 159) && data[1] == playing) close_note(frame)
      }
    }' >"$work/notes"
  # The same stem with each held note cut to speech length: its first 0.25 s and its last 0.1 s
  # (the vowel's start and its closing sounds) kept, the held middle left out. A recognizer made
  # for speech hears a vowel held for a second as several words, or as none; a listener does not.
  cuts=$(awk '$2 - $1 > 0.4 { printf " =%.4f =%.4f", $1 + 0.25, $2 - 0.1 }' "$work/notes")
  held=$(awk '$2 - $1 > 0.4 { n++ } END { print n + 0 }' "$work/notes")
fi
# Cuts a stem into phrases at pauses of 0.3 s or more, at 16 kHz mono, peak at -1 dBFS, in DIR.
phrases_of() {
  local from=$1 dir=$2 f n=0
  mkdir -p "$dir"
  sox -D --norm=-1 "$from" -r 16000 -c 1 -b 16 "$dir/whole.wav" remix -
  sox "$dir/whole.wav" "$dir/c.wav" silence 1 0.02 0.3% 1 0.3 0.3% : newfile : restart
  rm "$dir/whole.wav"
  for f in "$dir"/c*.wav; do
    if [ "$(soxi -s "$f")" -gt 3200 ]; then
      n=$((n + 1))
      sox "$f" "$(printf "%s/s%03d.wav" "$dir" "$n")" pad 0.3 0.3
    fi
    rm "$f"
  done
}
# The words in the band (--mix). Phrases of notes as "first note-on, last note-off" in seconds:
# a pause of 0.3 s or more between notes ends one.
phrases_of_notes() {  # NOTES: "START END NOTES" lines
  awk 'NR == 1 || $1 - last >= 0.3 { if (NR > 1) print from, last, n; from = $1; n = 0 }
       { last = $2; n++ }
       END { if (NR) print from, last, n }' "$1"
}
# The lyrics regrouped a line per phrase of notes: whole lines, as many as come nearest to the
# phrase's notes (a note a syllable; a word's syllables guessed from its groups of vowels).
lines_of_phrases() {  # PHRASES LYRICS
  awk 'function syllables(w,   n) {
         w = tolower(w); sub(/e$/, "", w); n = gsub(/[aeiouy]+/, "", w); return n < 1 ? 1 : n }
       FNR == NR { notes[++np] = $3; next }
       NF { nl++; text[nl] = $0; for (i = 1; i <= NF; i++) syl[nl] += syllables($i) }
       END {
         l = 1
         for (k = 1; k <= np; k++) {
           out = ""; got = 0
           while (l <= nl && (got == 0 || k == np || got + syl[l] / 2 <= notes[k])) {
             out = out (out == "" ? "" : " ") text[l]; got += syl[l]; l++
           }
           print out
         }
       }' "$1" "$2"
}
# Cuts the phrases (START END lines on stdin) out of FROM into DIR as 16 kHz mono, peak -1 dBFS:
# from just before the first word to just after the last (a singer's release, 0.15 s).
cut_phrases() {  # FROM DIR
  local k=0 start end
  mkdir -p "$2"
  while read -r start end _; do
    k=$((k + 1))
    sox "$1" -r 16000 -c 1 -b 16 "$(printf "%s/s%03d.wav" "$2" $k)" \
      trim "$(awk -v s="$start" 'BEGIN { print (s > 0.05 ? s - 0.05 : 0) }')" \
      "=$(awk -v e="$end" 'BEGIN { print e + 0.15 }')" remix - gain -n -1 pad 0.3 0.3
  done
}
mix_phrases() {
  local n=0 start end len gain rms line
  phrases_of_notes "$work/notes" >"$work/phrases"
  lines_of_phrases "$work/phrases" "$lyrics" >"$work/lines"
  cut_phrases "$work/mix.wav" "$work/m" <"$work/phrases"
  # The mix with the held notes cut as the stem's are, and the notes moved to match.
  # shellcheck disable=SC2086  # the trim positions are words
  sox "$work/mix.wav" "$work/mixcut.wav" trim 0 $cuts
  awk 'FNR == NR { if ($2 - $1 > 0.4) { a[++n] = $1 + 0.25; b[n] = $2 - 0.1 } next }
       function moved(t,   i, d) {
         d = 0
         for (i = 1; i <= n; i++) if (b[i] <= t) d += b[i] - a[i]; else if (a[i] < t) d += t - a[i]
         return t - d
       }
       { printf "%.4f %.4f\n", moved($1), moved($2) }' "$work/notes" "$work/notes" >"$work/notes-cut"
  phrases_of_notes "$work/notes-cut" | cut_phrases "$work/mixcut.wav" "$work/mcut"
  # The control: espeak-ng speaking each line at the start of its phrase over the band (the same
  # render with channel 16 muted), at the level the singer has in the mix there: the RMS of the
  # mix less the band over the phrase. At half scale throughout, so that no sum clips. Each
  # speaker's phrase is cut to its own words: the singer's notes, espeak-ng's speech.
  sox -m -v 0.5 "$work/mix.wav" -v -0.5 "$work/band.wav" "$work/voice.wav"
  : >"$work/placed"
  while read -r start end _ && read -r line <&3; do
    n=$((n + 1))
    [ -n "$line" ] || continue  # more phrases than lines: nothing to say there
    rms=$(sox "$work/voice.wav" -n trim "$start" "=$end" stat 2>&1 | awk '/RMS +amplitude/ { print $3 }')
    for v in mc mcf; do
      espeak-ng -v "$([ $v = mc ] && echo en-us || echo en-us+f3)" -w "$work/raw.wav" "$line"
      sox "$work/raw.wav" -r 44100 -c 2 -b 32 -e float "$work/said.wav" \
        silence 1 0.01 0.1% reverse silence 1 0.01 0.1% reverse
      len=$(soxi -D "$work/said.wav")
      gain=$(sox "$work/said.wav" -n stat 2>&1 | awk -v want="$rms" '/RMS +amplitude/ { print ($3 > 0 ? want / $3 : 0) }')
      sox -v "$gain" "$work/said.wav" "$(printf "%s/%s-%03d.wav" "$work" $v $n)" pad "$start"
      echo "$v $start $(awk -v s="$start" -v l="$len" 'BEGIN { print s + l }')" >>"$work/placed"
    done
  done <"$work/phrases" 3<"$work/lines"
  for v in mc mcf; do
    # Every line on the band, each at its own place (sox -m would scale each input by 1/inputs).
    local inputs=(-v 0.5 "$work/band.wav")
    for f in "$work/$v"-*.wav; do inputs+=(-v 1 "$f"); done
    sox -m "${inputs[@]}" "$work/control-$v.wav"
    rm "$work/$v"-*.wav
    awk -v v=$v '$1 == v { print $2, $3 }' "$work/placed" | cut_phrases "$work/control-$v.wav" "$work/$v"
  done
}
if [ -n "$stem" ]; then
  [ -f "$stem" ] && [ -f "$lyrics" ] || { echo "$0: --stem and --lyrics need files" >&2; exit 2; }
  mkdir -p "$work/e" "$work/ef"
  phrases_of "$stem" "$work/sung"
  sung="sung"
  if [ -n "${cuts:-}" ]; then
    # shellcheck disable=SC2086  # the trim positions are words
    sox "$stem" "$work/cut.wav" trim 0 $cuts
    phrases_of "$work/cut.wav" "$work/cut"
    sung="sung cut"
  fi
  if ((mix)); then
    mix_phrases
    sung="$sung m mcut mc mcf"
  fi
  # espeak-ng speaks the lyrics a line at a time.
  n=0
  while read -r line; do
    [ -n "$line" ] || continue
    n=$((n + 1))
    for v in e ef; do
      espeak-ng -v "$([ $v = e ] && echo en-us || echo en-us+f3)" -w "$work/raw.wav" "$line"
      sox -D "$work/raw.wav" -r 16000 -c 1 -b 16 "$(printf "%s/%s/s%03d.wav" "$work" $v "$n")" \
        remix - gain -n -1 pad 0.3 0.3
    done
  done <"$lyrics"
  reference=$(tr 'A-Z' 'a-z' <"$lyrics" | tr -cs "a-z'" ' ')
  words=$(tr ' ' '\n' <<<"$reference" | sort -u | grep -v '^$' | paste -sd'|' | sed 's/|/ | /g')
  echo "#JSGF V1.0; grammar words; <w> = ( $words ); public <s> = <w>+;" >"$work/words.jsgf"
  printf "%-24s %8s %8s\n" speaker words right
  for speaker in $sung e ef; do
    (cd "$work/$speaker" && ls s*.wav | sed 's/\.wav$//') >"$work/ctl"
    pocketsphinx_batch -ctl "$work/ctl" -cepdir "$work/$speaker" -cepext .wav -adcin yes -adchdr 44 \
      -hmm "$model/en-us" -dict "$model/cmudict-en-us.dict" -jsgf "$work/words.jsgf" \
      -hyp "$work/hyp-$speaker" -logfn /dev/null
    name=$(case $speaker in sung) echo singer ;; cut) echo "singer, $held holds cut" ;; e) echo espeak-ng ;;
           m) echo "singer in the mix" ;; mcut) echo "singer in the mix, cut" ;; mc) echo "espeak-ng in the band" ;;
           mcf) echo "espeak-ng-f in the band" ;; *) echo espeak-ng-f ;; esac)
    sed 's/ *([^()]*)$//' "$work/hyp-$speaker" | tr '\n' ' ' | awk -v ref="$reference" -v name="$name" \
      "$align_awk"'{ n = split(ref, r, " "); e = align(ref, $0); printf "%-24s %8d %7.0f%%\n", name, n, 100 * (n - e) / n }'
  done
  [ -n "$keep" ] && mkdir -p "$keep" && cp -r "$work/sung" "$work/e" "$work/ef" "$work"/hyp-* "$keep/"
  [ -n "$keep" ] && [ -d "$work/cut" ] && cp -r "$work/cut" "$keep/"
  [ -n "$keep" ] && [ -d "$work/m" ] && cp -r "$work/m" "$work/mcut" "$work/mc" "$work/mcf" "$work/notes" "$work/phrases" "$work/lines" "$keep/"
  exit 0
fi

# English text | the same in the singer's notation (docs/synth-speech.md). The words that English
# speakers say with a weak vowel (the, a, to, and, at, for, can, are, your, my) are marked reduced
# ("~"), in both sets alike.
phrases=$(cat <<'EOF'
seven three zero five|sE-v@n Tri zi-ro faIv
one nine eight two|wVn naIn eIt tu
four six two seven|fOr sIks tu sE-v@n
eight zero one three|eIt zi-ro wVn Tri
five five nine six|faIv faIv naIn sIks
two eight four one|tu eIt fOr wVn
nine seven three eight|naIn sE-v@n Tri eIt
six one five zero|sIks wVn faIv zi-ro
three four seven nine|Tri fOr sE-v@n naIn
zero two six four|zi-ro tu sIks fOr
one eight three five|wVn eIt Tri faIv
seven six nine two|sE-v@n sIks naIn tu
two four six eight|tu fOr sIks eIt
nine one three seven|naIn wVn Tri sE-v@n
five zero two nine|faIv zi-ro tu naIn
eight three six one|eIt Tri sIks wVn
seven five zero four|sE-v@n faIv zi-ro fOr
four nine one six|fOr naIn wVn sIks
three two eight zero|Tri tu eIt zi-ro
six seven four two|sIks sE-v@n fOr tu
zero eight five three|zi-ro eIt faIv Tri
one three nine seven|wVn Tri naIn sE-v@n
five six one eight|faIv sIks wVn eIt
nine two zero six|naIn tu zi-ro sIks
the sun is high|D@~ sVn Iz haI
hold me close tonight|hoUld mi kloUz t@-naIt
we can fly away|wi kAn~ flaI @-weI
my heart is gold|maI~ hart Iz goUld
dance with me again|dAns wID mi @-gEn
the night is young|D@~ naIt Iz jVN
take my hand|teIk maI~ hAnd
I will find you|aI wIl faInd ju
we sing all day|wi sIN Ol deI
come back to me|kVm bAk tu~ mi
love is in the air|lVv Iz In Di~ Er
run to the light|rVn tu~ D@~ laIt
the sky is blue|D@~ skaI Iz blu
we will dance tonight|wi wIl dAns t@-naIt
hold on to me|hoUld On tu~ mi
my love is true|maI~ lVv Iz tru
the rain will fall|D@~ reIn wIl fOl
come and sing with me|kVm And~ sIN wID mi
we are young and free|wi ar~ jVN And~ fri
the stars are bright|D@~ starz ar~ braIt
I can feel the light|aI kAn~ fil D@~ laIt
home is where you are|hoUm Iz wEr ju ar~
time will tell|taIm wIl tEl
my heart will go on|maI~ hart wIl goU On
EOF
)

# A second set: other digit strings and sentences, the same kind of test.
phrases_b=$(cat <<'EOF'
five two six zero|faIv tu sIks zi-ro
one eight one five|wVn eIt wVn faIv
nine zero eight three|naIn zi-ro eIt Tri
zero one six six|zi-ro wVn sIks sIks
one three one eight|wVn Tri wVn eIt
six zero nine one|sIks zi-ro naIn wVn
three nine zero nine|Tri naIn zi-ro naIn
nine six zero three|naIn sIks zi-ro Tri
zero eight two four|zi-ro eIt tu fOr
six two eight one|sIks tu eIt wVn
nine four eight two|naIn fOr eIt tu
one nine nine three|wVn naIn naIn Tri
five one eight one|faIv wVn eIt wVn
nine zero nine three|naIn zi-ro naIn Tri
seven eight six five|sE-v@n eIt sIks faIv
seven nine seven five|sE-v@n naIn sE-v@n faIv
four three two three|fOr Tri tu Tri
one nine four eight|wVn naIn fOr eIt
seven five seven four|sE-v@n faIv sE-v@n fOr
nine one one eight|naIn wVn wVn eIt
six two five two|sIks tu faIv tu
seven six zero one|sE-v@n sIks zi-ro wVn
eight nine five five|eIt naIn faIv faIv
five nine seven nine|faIv naIn sE-v@n naIn
the moon is bright|D@~ mun Iz braIt
sing a song for me|sIN @~ sON fOr~ mi
the wind is cold|D@~ wInd Iz koUld
we run all night|wi rVn Ol naIt
open the door|oU-p@n D@~ dOr
my dog is red|maI~ dOg Iz rEd
give me your hand|gIv mi jOr~ hAnd
look at the sky|lUk At~ D@~ skaI
I need you now|aI nid ju naU
the road is long|D@~ roUd Iz lON
wake up and smile|weIk Vp And~ smaIl
we feel so good|wi fil soU gUd
the bell will ring|D@~ bEl wIl rIN
ten green trees|tEn grin triz
play it again|pleI It @-gEn
keep the fire warm|kip D@~ faI-@r wOrm
I know the way|aI noU D@~ weI
the sea is deep|D@~ si Iz dip
you make me smile|ju meIk mi smaIl
my friend is here|maI~ frEnd Iz hir
the summer sun|D@~ sV-m@r sVn
we go to the park|wi goU tu~ D@~ park
the cat is black|D@~ kAt Iz blAk
she sings to me|Si sINz tu~ mi
EOF
)
case "$set" in
  a) ;;
  b) phrases=$phrases_b ;;
  *) echo "$0: --set a or b" >&2; exit 2 ;;
esac

# The recognizer is told how many words a phrase has and picks each of them from the words of
# the whole test: one grammar of N word slots for the phrases of N words.
words=$(cut -d'|' -f1 <<<"$phrases" | tr 'A-Z ' 'a-z\n' | sort -u | grep -v '^$' | paste -sd'|' | sed 's/|/ | /g')
grammar() {  # N
  echo "#JSGF V1.0; grammar words; <w> = ( $words ); public <s> =$(printf ' <w>%.0s' $(seq "$1"));"
}

mkdir -p "$work/wav"
# 16 kHz mono, peak at -1 dBFS, without the leading and trailing silence, then a third of a second
# of silence on either side: every speaker's files alike (the recognizer normalises over the whole
# file, so a longer silence would change what it hears, and a quiet file loses its weak high
# partials to the 16-bit floor).
to16k() {
  sox -D "$1" -r 16000 -c 1 -b 16 "$2" remix - gain -n -1 silence 1 0.01 0.1% reverse \
    silence 1 0.01 0.1% reverse pad 0.3 0.3
}

# Speakers: espeak-ng's male and female en-us voices at their usual speed (about 0.23 s a
# syllable) and slowed to each of the singer's syllable lengths, and the singer.
speakers=()
((espeak)) && speakers=("espeak-ng" "espeak-ng-f")
for s in $syllables; do
  ((espeak)) && speakers+=("espeak-ng-$s" "espeak-ng-f-$s")
  for voice in $voices; do speakers+=("singer-$voice-$s"); done
done

# espeak-ng's speed for a syllable length: its words a minute scale inversely with the length,
# from its own syllable length at 175 words a minute, measured here on these phrases.
syllable_count() { tr -- '- ' '\n\n' <<<"$1" | grep -c .; }
voiced_seconds() {  # the length of a file without its leading and trailing silence
  sox "$1" "$work/trim.wav" silence 1 0.01 0.5% reverse silence 1 0.01 0.5% reverse
  soxi -D "$work/trim.wav"
}
if ((espeak)); then
  total_seconds=0
  total_syllables=0
  while IFS='|' read -r english notation; do
    espeak-ng -v en-us -w "$work/e.wav" "$english"
    total_seconds=$(awk -v a="$total_seconds" -v b="$(voiced_seconds "$work/e.wav")" 'BEGIN { print a + b }')
    total_syllables=$((total_syllables + $(syllable_count "$notation")))
  done <<<"$phrases"
  espeak_syllable=$(awk -v a="$total_seconds" -v b="$total_syllables" 'BEGIN { print a / b }')
  printf "espeak-ng at its usual speed: %.3f s a syllable\n" "$espeak_syllable"
fi

speak() {  # VOICE WORDS-A-MINUTE ENGLISH OUT
  espeak-ng -v "$1" -s "$2" -w "$work/e.wav" "$3"
  to16k "$work/e.wav" "$4"
}
n=0
while IFS='|' read -r english notation; do
  n=$((n + 1))
  id=$(printf "p%02d" "$n")
  if ((espeak)); then
    speak en-us 175 "$english" "$work/wav/espeak-ng-$id.wav"
    speak en-us+f3 175 "$english" "$work/wav/espeak-ng-f-$id.wav"
  fi
  for s in $syllables; do
    if ((espeak)); then
      wpm=$(awk -v t="$espeak_syllable" -v s="$s" 'BEGIN { printf "%.0f", 175 * t / s }')
      speak en-us "$wpm" "$english" "$work/wav/espeak-ng-$s-$id.wav"
      speak en-us+f3 "$wpm" "$english" "$work/wav/espeak-ng-f-$s-$id.wav"
    fi
    for voice in $voices; do
      # shellcheck disable=SC2086  # --sing holds several options
      "$build/tools/sing_phrase" "$work/s.rnt" --voice "$voice" --syllable "$s" $sing_args "$notation"
      "$build/tools/rntune" render "$work/s.rnt" -o "$work/s.wav" >/dev/null
      to16k "$work/s.wav" "$work/wav/singer-$voice-$s-$id.wav"
    done
  done
  echo "$id|$english" >>"$work/reference"
done <<<"$phrases"

# Transcribe every file with the same recognizer settings: a batch per speaker and phrase length
# (the recognizer adapts to the voice within a batch).
: >"$work/hyp"
for count in $(awk -F'|' '{ print split($2, w, " ") }' "$work/reference" | sort -u); do
  grammar "$count" >"$work/words.jsgf"
  for speaker in "${speakers[@]}"; do
    awk -F'|' -v n="$count" -v s="$speaker" 'split($2, w, " ") == n { print s "-" $1 }' \
      "$work/reference" >"$work/ctl"
    pocketsphinx_batch -ctl "$work/ctl" -cepdir "$work/wav" -cepext .wav -adcin yes -adchdr 44 \
      -hmm "$model/en-us" -dict "$model/cmudict-en-us.dict" -jsgf "$work/words.jsgf" \
      -hyp "$work/hyp.part" -logfn /dev/null
    cat "$work/hyp.part" >>"$work/hyp"
  done
done
[ -n "$keep" ] && mkdir -p "$keep" && cp -r "$work/wav" "$work/hyp" "$work/reference" "$keep/"

# Word accuracy per speaker.
awk -v order="${speakers[*]}" "$align_awk"'
  FNR == NR { split($0, f, "|"); ids[++nid] = f[1]; ref[f[1]] = tolower(f[2]); next }
  {
    line = $0; sub(/ *\([^()]*\)$/, "", line)
    uid = $0; sub(/^.*\(/, "", uid); sub(/ .*$/, "", uid); sub(/\)$/, "", uid)
    id = substr(uid, length(uid) - 2); speaker = substr(uid, 1, length(uid) - 4)
    errors[speaker, id] = align(ref[id], line); seen[speaker, id] = 1
  }
  END {
    printf "%-24s %8s %8s %8s\n", "speaker", "digits", "phrases", "all"
    n = split(order, sp, " ")
    for (k = 1; k <= n; k++) {
      s = sp[k]; split("", tot); split("", err)
      for (i = 1; i <= nid; i++) {
        id = ids[i]
        set = ref[id] ~ /^((zero|one|two|three|four|five|six|seven|eight|nine) ?)+$/ ? "digits" : "phrases"
        words = split(ref[id], tmp, " ")
        tot[set] += words; err[set] += seen[s, id] ? errors[s, id] : words
      }
      printf "%-24s %7.0f%% %7.0f%% %7.0f%%\n", s, 100 * (tot["digits"] - err["digits"]) / tot["digits"],
             100 * (tot["phrases"] - err["phrases"]) / tot["phrases"],
             100 * (tot["digits"] + tot["phrases"] - err["digits"] - err["phrases"]) / (tot["digits"] + tot["phrases"])
    }
  }' "$work/reference" "$work/hyp"
