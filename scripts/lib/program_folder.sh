# make_program_folder BIN APP: APP becomes a program folder made of hard links
# (copies across file systems) of what the client only reads from BIN: its
# programs, the shared libraries, resources/ and html/. Everything the client
# writes there (config.json, log/, cache/, lesson logs) is then APP's own file,
# never BIN's through a link.
make_program_folder() {
  local bin="$1" app="$2" entry name
  rm -rf "$app"
  mkdir -p "$app"
  for entry in "$bin"/*; do
    name="${entry##*/}"
    case "$name" in
      LmClient | LmWebProcess | LmErrorReport | LmUpdate | lib*.so | lib*.so.* | resources | html)
        cp -al "$entry" "$app/" 2>/dev/null || cp -a "$entry" "$app/"
        ;;
    esac
  done
}
