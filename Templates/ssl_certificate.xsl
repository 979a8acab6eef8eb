<?xml version="1.0" encoding="UTF-8"?>
<!-- The server certificates: the list with the active one marked, deletion
     of the selected ones and a new self-signed certificate for a host name. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Server certificates$]</xsl:with-param>
      <xsl:with-param name="scripts">ssl_certificate.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:if test="ActiveSSLCertDeleted">
      <xsl:call-template name="qm-message">
        <xsl:with-param name="text">[$The active certificate was deleted: TLS is off until another one is made active.$]</xsl:with-param>
      </xsl:call-template>
    </xsl:if>
    <form class="qm-form" id="qm-certificates" method="get" action="Quillmere.dll?view=ssl_certificate">
      <input type="hidden" name="view" value="ssl_certificate"/>
      <input type="hidden" name="Action" value="Delete"/>
      <input type="hidden" name="Selected" value="" id="qm-selected"/>
      <xsl:call-template name="qm-token-field"/>
      <xsl:call-template name="qm-certificate-table"/>
      <div class="qm-actions">
        <button type="submit" class="qm-button" id="qm-delete">[$Delete selected$]</button>
      </div>
    </form>

    <h2 id="qm-new-certificate-title">[$New certificate$]</h2>
    <form class="qm-form" id="qm-new-certificate" aria-labelledby="qm-new-certificate-title"
          data-done="[$Certificate created.$]" data-next="Quillmere.dll?view=ssl_certificate">
      <div class="qm-field">
        <label for="qm-host">[$Host name$]</label>
        <input type="text" id="qm-host" name="HostName" aria-required="true" autocomplete="off"/>
      </div>
      <div class="qm-field">
        <label for="qm-organization">[$Organization$]</label>
        <input type="text" id="qm-organization" name="OrganizationName" autocomplete="organization"/>
      </div>
      <div class="qm-field">
        <label for="qm-alternatives">[$Other host names (separated by commas)$]</label>
        <input type="text" id="qm-alternatives" name="AlternativeHosts" autocomplete="off"/>
      </div>
      <div class="qm-field">
        <label for="qm-country">[$Country (two letters)$]</label>
        <input type="text" id="qm-country" name="CertificateCountry" maxlength="2" autocomplete="country"/>
      </div>
      <div class="qm-field">
        <label for="qm-length">[$Key length (bits)$]</label>
        <select id="qm-length" name="EncryptionLength">
          <option value="2048" selected="selected">2048</option>
          <option value="3072">3072</option>
          <option value="4096">4096</option>
        </select>
      </div>
      <div class="qm-actions">
        <button type="submit" class="qm-button">[$Create$]</button>
      </div>
    </form>
  </xsl:template>

  <!-- The rows and the details, which ssl_config_ajax.xsl shows too. -->
  <xsl:template name="qm-certificate-table">
    <table class="qm-table qm-select" id="qm-certificate-list">
      <caption>[$Certificates the servers can use$]</caption>
      <thead>
        <tr>
          <th scope="col"><input type="checkbox" aria-label="[$Select all$]"/></th>
          <th scope="col">[$Host name$]</th>
          <th scope="col">[$Issued by$]</th>
          <th scope="col">[$Key length$]</th>
          <th scope="col">[$Expires$]</th>
          <th scope="col">[$Thumbprint$]</th>
          <th scope="col">[$Active$]</th>
        </tr>
      </thead>
      <tbody>
        <xsl:for-each select="/root/Certificates/Certificate">
          <tr data-id="{@id}">
            <xsl:if test="@active = '1'"><xsl:attribute name="class">qm-active</xsl:attribute></xsl:if>
            <td><input type="checkbox" value="{@id}" aria-label="[$Select$] {HostName}"/></td>
            <td><a href="Quillmere.dll?view=ssl_certificate_ajax&amp;id={@id}"><xsl:value-of select="HostName"/></a></td>
            <td><xsl:value-of select="OrganizationName"/></td>
            <td><xsl:value-of select="@encryptionlength"/></td>
            <td><xsl:value-of select="Date"/></td>
            <td class="qm-hash"><xsl:value-of select="Hash"/></td>
            <td>
              <xsl:choose>
                <xsl:when test="@active = '1'">[$Yes$]</xsl:when>
                <xsl:otherwise>[$No$]</xsl:otherwise>
              </xsl:choose>
            </td>
          </tr>
        </xsl:for-each>
      </tbody>
    </table>
    <xsl:if test="not(/root/Certificates/Certificate)">
      <p id="qm-no-certificates">[$No certificate yet.$]</p>
    </xsl:if>
  </xsl:template>

  <xsl:template name="qm-certificate-details">
    <xsl:for-each select="/root/Certificate">
      <dl class="qm-facts" id="qm-certificate" data-id="{@id}">
        <dt>[$Host name$]</dt>
        <dd><xsl:value-of select="HostName"/></dd>
        <dt>[$Other host names$]</dt>
        <dd><xsl:value-of select="AlternativeHosts"/></dd>
        <dt>[$Issued by$]</dt>
        <dd><xsl:value-of select="OrganizationName"/></dd>
        <dt>[$Country$]</dt>
        <dd><xsl:value-of select="Country"/></dd>
        <dt>[$Key length$]</dt>
        <dd><xsl:value-of select="@encryptionlength"/></dd>
        <dt>[$Expires$]</dt>
        <dd><xsl:value-of select="Date"/></dd>
        <dt>[$Thumbprint$]</dt>
        <dd class="qm-hash"><xsl:value-of select="Hash"/></dd>
        <dt>[$Store$]</dt>
        <dd><xsl:value-of select="Location"/> / <xsl:value-of select="Store"/></dd>
      </dl>
    </xsl:for-each>
    <xsl:if test="not(/root/Certificate)">
      <p id="qm-no-certificate">[$No such certificate.$]</p>
    </xsl:if>
  </xsl:template>
</xsl:stylesheet>
