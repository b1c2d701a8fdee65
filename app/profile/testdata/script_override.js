// Adds a node, puts it into the selector and routes a domain through it.
const main = (config) => {
  config.proxies.push({ name: "added-by-script", type: "socks5", server: "127.0.0.4", port: 1081 });
  config["proxy-groups"][0].proxies.push("added-by-script");
  config.rules.unshift("DOMAIN,script.example,added-by-script");
  config["script-note"] = "line one\nline two\n";
  return config;
};
