sudo install -d -m 0755 /usr/local/libexec
sudo tee /usr/local/bin/client_runtime.py >/dev/null <<'CLIENT_RUNTIME'
#@ client_runtime.py
CLIENT_RUNTIME
sudo chmod 0644 /usr/local/bin/client_runtime.py
