// Reads one repository of the loopback container registry with Azure's own
// client: a tag's properties and the first page of manifests, newest first.
// Prints what the client read as one JSON line.
//   node read_registry.mjs ENDPOINT REPOSITORY TAG
import { ContainerRegistryClient, KnownContainerRegistryAudience } from '@azure/container-registry';

const [endpoint, repositoryName, tag] = process.argv.slice(2);
// The loopback registry asks for no sign-in, so the token is never sent.
const credential = { getToken: async () => ({ token: 'unused', expiresOnTimestamp: Date.now() + 3600_000 }) };
const client = new ContainerRegistryClient(endpoint, credential, {
  audience: KnownContainerRegistryAudience.AzureResourceManagerPublicCloud,
  retryOptions: { maxRetries: 0 },
});
const repository = client.getRepository(repositoryName);
const tagged = await repository.getArtifact(tag).getTagProperties(tag);
const pages = repository.listManifestProperties({ order: 'LastUpdatedOnDescending' }).byPage({ maxPageSize: 100 });
const first = (await pages.next()).value;
console.log(JSON.stringify({
  tag: [tagged.name, tagged.digest, tagged.createdOn instanceof Date],
  manifests: first.map((m) => [m.digest, m.tags, m.architecture ?? null, m.sizeInBytes ?? null,
                               m.lastUpdatedOn instanceof Date]),
}));
