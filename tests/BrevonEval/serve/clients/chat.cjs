// Chats with a running daemon through the OpenAI and the Ollama Node clients, each streamed and not.
// Usage: node chat.cjs PORT API_KEY [MAX_TOKENS]   (NODE_PATH names the node_modules holding both clients)
// Prints what the clients read as one JSON object on standard output; exits 1 with the error otherwise.
const OpenAI = require('openai');
const { Ollama } = require('ollama');

async function main() {
    const [port, key, maxTokens] = process.argv.slice(2);
    // The token limit of every request, when given.
    const limit = maxTokens ? { max_tokens: Number(maxTokens) } : {};
    const options = maxTokens ? { options: { num_predict: Number(maxTokens) } } : {};
    const base = `http://127.0.0.1:${port}`;
    const messages = [{ role: 'user', content: 'Say hello.' }];

    const openai = new OpenAI({ apiKey: key, baseURL: `${base}/v1`, maxRetries: 0 });
    const whole = await openai.chat.completions.create({ model: 'brevon', messages, ...limit });
    let streamed = '';
    let streamedFinish = null;
    const stream = await openai.chat.completions.create({ model: 'brevon-app', messages, stream: true, ...limit });
    for await (const chunk of stream) {
        streamed += chunk.choices[0].delta.content || '';
        if (chunk.choices[0].finish_reason) streamedFinish = chunk.choices[0].finish_reason;
    }

    const ollama = new Ollama({ host: base, headers: { Authorization: `Bearer ${key}` } });
    const chat = await ollama.chat({ model: 'brevon', messages, stream: false, ...options });
    let lines = '';
    let last = null;
    for await (const part of await ollama.chat({ model: 'brevon', messages, stream: true, ...options })) {
        lines += part.message ? part.message.content : '';
        last = part;
    }

    process.stdout.write(JSON.stringify({
        openai: {
            content: whole.choices[0].message.content,
            finish_reason: whole.choices[0].finish_reason,
            completion_tokens: whole.usage.completion_tokens,
        },
        openaiStream: { content: streamed, finish_reason: streamedFinish },
        ollama: { content: chat.message.content, done: chat.done, eval_count: chat.eval_count },
        ollamaStream: { content: lines, done: last.done, eval_count: last.eval_count },
    }));
}

main().catch((error) => {
    process.stderr.write(`${error && error.stack ? error.stack : error}\n`);
    process.exit(1);
});
