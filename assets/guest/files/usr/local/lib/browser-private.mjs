// Private tabs: every private tab the user opens shares one off-the-record
// browser context, made on first use and disposed when its last tab has
// closed. Login and diagnostic contexts have owners of their own and are
// never this one.
export class PrivateContext {
  constructor(call) {
    this.call = call;
    this.id = null;
    this.making = null;
  }

  async get() {
    if (this.id) return this.id;
    if (!this.making) {
      this.making = this.call('Target.createBrowserContext', { disposeOnDetach: false })
        .then((r) => { this.id = r.browserContextId; return this.id; })
        .finally(() => { this.making = null; });
    }
    return this.making;
  }

  owns(contextId) {
    return !!contextId && contextId === this.id;
  }

  // Called with the remaining tabs after one closed.
  async release(tabs) {
    if (!this.id || tabs.some((t) => t.browserContextId === this.id)) return;
    const id = this.id;
    this.id = null;
    await this.call('Target.disposeBrowserContext', { browserContextId: id }).catch(() => {});
  }
}
