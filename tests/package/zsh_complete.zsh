# Prints the completions zsh offers for each command line given, one per line, each
# list followed by a line "<<end>>".
#   zsh -f zsh_complete.zsh FOLDER 'quillmoth t' 'quillmoth tcp --tls-' ...
# One interactive zsh runs in a pseudo-terminal with compinit and FOLDER first in
# fpath. Its compadd is wrapped to write every match it adds to a file; each line is
# typed and completed with a tab. Once the completion system has finished, a marker
# appears on the terminal, and the line is cleared for the next one.
zmodload zsh/zpty || exit 2
folder=$1
shift
out=$(mktemp) || exit 2

zpty -b z zsh -f -i
zpty -w z "fpath=(${(q)folder} \$fpath); autoload -Uz compinit; compinit -u -D"
# No listing on the terminal (it could stop to ask whether to show a long one).
zpty -w z 'PROMPT= RPROMPT=; unsetopt zle_bracketed_paste auto_list list_ambiguous list_beep beep'
zpty -w z "exec 3>${(q)out}"
# Calls that only compute (-O, -A, -D) pass through.
zpty -w z 'compadd() { if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi; local -a m; builtin compadd -O m "$@"; print -lr -- $m >&3; builtin compadd "$@"; }'
# The marker is computed, so the echo of this line does not hold it.
zpty -w z 'qm-done() { print -r -- "<<end>>" >&3; print -n -- "<<$((6*7))>>"; }'
rc=0
for line in "$@"; do
  zpty -w z 'comppostfuncs=(qm-done)'  # the completion system empties it after use
  zpty -n -w z "$line"$'\t'
  zpty -r z screen '*<<42>>*' || { rc=3; break; }
  zpty -n -w z $'\C-u'
done
zpty -d z
(( rc == 0 )) && cat $out
rm -f $out
exit $rc
