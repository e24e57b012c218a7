# bash completion for tonebeacon: commands, their options, the values the
# options allow, sound files, and the sound server's outputs and inputs.
_tonebeacon() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    _init_completion || return
  else
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  fi

  local commands="encode play check decode listen plot duration devices"
  local command="" i
  for ((i = 1; i < cword; i++)); do
    case " $commands " in
      *" ${words[i]} "*) command=${words[i]}; break ;;
    esac
  done
  if [ -z "$command" ]; then
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    return
  fi

  local sounds='@(wav|WAV|flac|FLAC|ogg|OGG|opus|aif|aiff|AIFF|caf|mp3|MP3|webm|m4a|M4A|mp4|MP4|mkv|mov|MOV|3gp|aac)'
  case $prev in
    # Written by tools/sync_tables.py from the library's tables.
    # tables: bash-completion
    --bits) COMPREPLY=($(compgen -W "8 16 20 24 27 32 37 64" -- "$cur")); return ;;
    --mode) COMPREPLY=($(compgen -W "0 1 2 3 4 5" -- "$cur")); return ;;
    --rate) COMPREPLY=($(compgen -W "8000 16000 22050 24000 32000 44100 48000 96000" -- "$cur")); return ;;
    # tables end
    --band) COMPREPLY=($(compgen -W "low high audible" -- "$cur")); return ;;
    --device)
      COMPREPLY=($(compgen -W "$(pactl list short sinks 2>/dev/null | cut -f2)" -- "$cur"))
      return ;;
    --input)
      COMPREPLY=($(compgen -W "$(pactl list short sources 2>/dev/null | cut -f2)" -- "$cur"))
      return ;;
    -o | --output)
      if [ "$command" = plot ]; then
        COMPREPLY=($(compgen -f -X '!*.png' -- "$cur") $(compgen -d -- "$cur"))
      else
        COMPREPLY=($(compgen -f -X '!*.wav' -- "$cur") $(compgen -d -- "$cur") -)
        COMPREPLY=($(compgen -W "${COMPREPLY[*]}" -- "$cur"))
      fi
      return ;;
    --plot) COMPREPLY=($(compgen -f -X '!*.png' -- "$cur") $(compgen -d -- "$cur")); return ;;
    --code | --hex | --volume | --seconds | --size | --threads | --stream) return ;;
  esac

  local options
  case $command in
    encode)
      options="--code --hex --bits --rate --mode --volume --allow-quiet -o --output --force --plot"
      options+=" --help" ;;
    play)
      options="--code --hex --bits --rate --mode --volume --allow-quiet --seconds --device --stream"
      options+=" --help" ;;
    check)
      options="--rate --band --volume --allow-quiet --device --input --listen-only --seconds --json"
      options+=" --help" ;;
    decode) options="--bits --mode --doppler --json --stream --threads --help" ;;
    listen)
      options="--bits --mode --input --device --seconds --doppler --unmute --watch --json -q --quiet"
      options+=" --threads --help" ;;
    plot) options="-o --output --bits --mode --size --stream --help" ;;
    duration) options="--bits --mode --help" ;;
    devices) options="--help" ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi
  case $command in
    play | decode | plot)
      local IFS=$'\n' extglob
      extglob=$(shopt -p extglob || true)
      shopt -s extglob
      COMPREPLY=($(compgen -f -X "!*.$sounds" -- "$cur") $(compgen -d -- "$cur"))
      eval "$extglob"
      ;;
  esac
}
complete -o filenames -F _tonebeacon tonebeacon
