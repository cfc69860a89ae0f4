# Bash completion for halvik-setup: its commands, each command's flags, and folders after
# --dir. Needs nothing but bash (no bash-completion helpers).
_halvik_setup() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  COMPREPLY=()
  if [ "$COMP_CWORD" -eq 1 ]; then
    mapfile -t COMPREPLY < <(compgen -W "install uninstall status --help --version" -- "$cur")
    return
  fi
  case $prev in
    --dir)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return ;;
    --wait) return ;;  # a number of seconds
  esac
  local flags
  case ${COMP_WORDS[1]} in
    install) flags="--dir --no-dock --login --no-login --if-needed --check --wait --json" ;;
    uninstall) flags="--dir --remove-data --if-present --check --wait --json" ;;
    status) flags="--dir --verify --json" ;;
    *) return ;;
  esac
  # A flag given already is not offered again; --login and --no-login exclude each other.
  local word given=" "
  for word in "${COMP_WORDS[@]:2:COMP_CWORD-2}"; do
    given+="$word "
    case $word in
      --login) given+="--no-login " ;;
      --no-login) given+="--login " ;;
    esac
  done
  local left=() flag
  for flag in $flags; do
    [[ $given == *" $flag "* ]] || left+=("$flag")
  done
  mapfile -t COMPREPLY < <(compgen -W "${left[*]}" -- "$cur")
}
complete -F _halvik_setup halvik-setup
