// Lists the models of a running daemon through the OpenAI and the Ollama Node clients.
// Usage: node list_models.cjs PORT API_KEY   (NODE_PATH names the node_modules holding both clients)
// Prints {"openai": [ids], "ollama": [names]} on standard output; exits 1 with the error otherwise.
const OpenAI = require('openai');
const { Ollama } = require('ollama');

async function main() {
    const [port, key] = process.argv.slice(2);
    const base = `http://127.0.0.1:${port}`;

    const openai = new OpenAI({ apiKey: key, baseURL: `${base}/v1`, maxRetries: 0 });
    const ids = [];
    for await (const model of openai.models.list()) ids.push(model.id);

    const ollama = new Ollama({ host: base, headers: { Authorization: `Bearer ${key}` } });
    const tags = await ollama.list();

    process.stdout.write(JSON.stringify({ openai: ids, ollama: tags.models.map((m) => m.name) }));
}

main().catch((error) => {
    process.stderr.write(`${error && error.stack ? error.stack : error}\n`);
    process.exit(1);
});
