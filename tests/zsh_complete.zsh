# Types a command line into an interactive zsh on a pseudo-terminal (zpty),
# presses Tab, and prints what the completion offered, one per line, sorted.
# Usage: zsh -f zsh_complete.zsh DIR LINE [FUNCTION_DIR]
# DIR is where the line is typed; FUNCTION_DIR, if given, is put before zsh's
# own fpath, else zsh finds completions where it looks by itself.
zmodload zsh/zpty || exit 1
dir=$1 line=$2 function_dir=$3
zpty shell zsh -f -i
setup="PS1=''; cd ${(q)dir}"
[[ -n $function_dir ]] && setup+="; fpath=(${(q)function_dir} \$fpath)"
zpty -w shell "$setup; autoload -U compinit; compinit -u -D"
# Every candidate given to compadd is printed, and a key prints the end
# marker once the completion is done.  The markers are typed in pieces, so
# that the shell's echo of these lines does not hold them.
zpty -w shell 'compadd() { local -a found; builtin compadd -O found "$@"; (( $#found )) && print -rl -- "<"offer">"${^found} > /dev/tty; builtin compadd "$@"; }'
zpty -w shell 'finish() { print -r -- "<"done">" > /dev/tty; }; zle -N finish; bindkey "^X" finish'
zpty -n -w shell "$line"$'\t\x18'
out=
for attempt in {1..600}; do
  if zpty -r -t shell chunk; then
    out+=$chunk
    [[ $out == *'<done>'* ]] && break
  else
    sleep 0.05
  fi
done
zpty -d shell
[[ $out == *'<done>'* ]] || { print -u2 "zsh did not finish completing: $line"; exit 1; }
print -r -- $out | grep -a -o '<offer>[^'$'\r''<]*' | sed 's/<offer>//; s/\\//g' | sort -u
