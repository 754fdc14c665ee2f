# bash completion for dirtree(1): its one argument is a directory, so only
# directories are offered, and nothing after the first argument.
_dirtree() {
  # shellcheck disable=SC2034  # all four are set by _init_completion
  local cur prev words cword
  _init_completion || return
  ((cword == 1)) && _filedir -d
}
complete -F _dirtree dirtree
