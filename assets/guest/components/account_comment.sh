tolv_work_account="$(@@WORK_ACCOUNT_NAME@@)"
if [ -n "$(getent passwd "$tolv_work_account" | cut -d: -f5)" ]; then
  sudo usermod -c '' "$tolv_work_account" || echo "The account comment could not be cleared."
fi
