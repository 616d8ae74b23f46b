# Login shells of the workbench guest: the time zone and language of the
# workbench, no proxy variables, and the guest's own link opener.
if [ -r /etc/workbench/environment ]; then
  while IFS='=' read -r workbench_key workbench_value; do
    case "$workbench_key" in
      TZ | LANG | LC_ALL)
        workbench_value=${workbench_value#\"}
        workbench_value=${workbench_value%\"}
        export "$workbench_key=$workbench_value"
        ;;
    esac
  done </etc/workbench/environment
  unset workbench_key workbench_value
fi
if [ "${PULSE_SERVER:-}" = unix:/run/audio-output/native ]; then
  unset PULSE_SERVER
fi
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY ftp_proxy FTP_PROXY \
  no_proxy NO_PROXY
if [ -z "${BROWSER:-}" ]; then
  BROWSER=/usr/local/bin/xdg-open
  export BROWSER
fi
