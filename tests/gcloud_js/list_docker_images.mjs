// Lists one Artifact Registry repository's Docker images with Google's own
// client, page after page, at the loopback Artifact Registry given as
// "https://127.0.0.1:port/". Prints what the client read as one JSON line.
//   node list_docker_images.mjs ROOT PARENT
import { google } from 'googleapis';

const [rootUrl, parent] = process.argv.slice(2);
const registry = google.artifactregistry({ version: 'v1', rootUrl, retry: false });
const images = [];
let pageToken;
do {
  const page = await registry.projects.locations.repositories.dockerImages.list({ parent, pageSize: 1000, pageToken });
  images.push(...(page.data.dockerImages ?? []));
  pageToken = page.data.nextPageToken;
} while (pageToken);
console.log(JSON.stringify(images.map((i) => [i.uri, i.tags ?? [], i.imageSizeBytes, i.uploadTime])));
